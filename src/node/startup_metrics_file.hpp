// The start-up metrics file: how long the last start of the local web server took, written to
// `startup_metrics.json` in the data folder until one successful start has been recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace node {

// The process launch reference: a monotonic instant and the wall-clock milliseconds.
struct AppLaunch {
  std::chrono::steady_clock::time_point instant;
  std::uint64_t wall_ms = 0;
};

// Fixes the launch reference now (main does this first thing). Later calls change nothing.
const AppLaunch& fix_app_launch();
// The launch reference; fixed now with a wall-clock value of 0 when main never fixed it.
AppLaunch app_launch();

// True once a successful attempt has been taken for recording. Never cleared.
extern std::atomic<bool> startup_metrics_recorded;

// The content of one record, durations already in whole milliseconds.
struct StartupMetricsRecord {
  std::uint64_t app_launch_to_server_ready_ms = 0;
  std::uint64_t attempt_total_ms = 0;
  std::uint64_t db_init_ms = 0;
  std::optional<std::string> error;
  std::uint64_t nextjs_boot_ms = 0;
  std::string node_source;
  std::uint64_t server_ready_at_ms = 0;
  std::optional<std::uint64_t> server_ready_ms;
  std::string startup_id;
  bool success = false;
};

// Compact JSON with the keys in ascending byte order.
std::string startup_metrics_json(const StartupMetricsRecord& record);

// Replaces `<dir>/startup_metrics.json` with `text` (private file, durable replace).
// Failures: "Failed to create dir: {}", "Failed to write startup metrics: {}",
// "Failed to commit startup metrics: {}".
std::expected<void, std::string> write_startup_metrics_file(const std::filesystem::path& dir,
                                                            std::string_view text);

// Records the end of one runtime candidate's start attempt (see startup_metrics_recorded for
// which ones are written). `db_init_ms` is the last successful migration's duration (0 when
// none succeeded). Reports problems on the console only.
void record_startup_metrics(bool success, std::string_view node_source, std::chrono::nanoseconds boot,
                            std::chrono::nanoseconds attempt, std::optional<std::string> error,
                            std::optional<std::chrono::nanoseconds> server_ready, std::uint64_t db_init_ms);

}  // namespace node
