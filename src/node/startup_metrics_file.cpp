/*
 * Measures a start attempt against the process launch reference and saves the result as one JSON
 * file. An attempt passes through record_startup_metrics, which decides whether it may still be
 * written, fills a record, serializes it and replaces the file. The launch reference sits behind a
 * mutex and is set once; an atomic flag shuts the file to later attempts after the first success.
 */
#include "node/startup_metrics_file.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/console.hpp"
#include "base/private_files.hpp"
#include "core/startup_metrics.hpp"
#include "core/storage.hpp"

namespace node {

std::atomic<bool> startup_metrics_recorded{false};

namespace {

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned value.
std::uint64_t wall_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Truncates rather than rounds, so 1,999,999 ns becomes 1; a negative duration becomes 0 instead
// of wrapping.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::mutex APP_LAUNCH_MUTEX;
std::optional<AppLaunch> APP_LAUNCH;

}  // namespace

// The reference stays valid after the lock is released because the value is assigned once and not
// reset.
const AppLaunch& fix_app_launch() {
  std::lock_guard lock(APP_LAUNCH_MUTEX);
  if (!APP_LAUNCH) APP_LAUNCH = AppLaunch{std::chrono::steady_clock::now(), wall_now_ms()};
  return *APP_LAUNCH;
}

AppLaunch app_launch() {
  std::lock_guard lock(APP_LAUNCH_MUTEX);
  if (!APP_LAUNCH) APP_LAUNCH = AppLaunch{std::chrono::steady_clock::now(), 0};
  return *APP_LAUNCH;
}

std::string startup_metrics_json(const StartupMetricsRecord& r) {
  // nlohmann::json objects are ordered maps: dump() writes the keys in ascending byte order.
  nlohmann::json j = nlohmann::json::object();
  j["appLaunchToServerReadyMs"] = r.app_launch_to_server_ready_ms;
  j["attemptTotalMs"] = r.attempt_total_ms;
  j["dbInitMs"] = r.db_init_ms;
  j["error"] = r.error ? nlohmann::json(*r.error) : nlohmann::json(nullptr);
  j["nextjsBootMs"] = r.nextjs_boot_ms;
  j["nodeSource"] = r.node_source;
  j["schemaVersion"] = 1;
  j["serverReadyAtMs"] = r.server_ready_at_ms;
  j["serverReadyMs"] = r.server_ready_ms ? nlohmann::json(*r.server_ready_ms) : nlohmann::json(nullptr);
  j["startupId"] = r.startup_id;
  j["success"] = r.success;
  // The replace handler substitutes invalid UTF-8 in an error text; the default handler would
  // throw and lose the record.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_startup_metrics_file(const std::filesystem::path& dir,
                                                            std::string_view text) {
  auto path = dir / "startup_metrics.json";
  // An empty `dir` leaves the bare file name, which has no parent, and is refused here before
  // anything is created.
  if (!path.has_parent_path()) return std::unexpected("Startup metrics path has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to create dir: {}", ec.message()));
  auto written = private_files::write_private_file(path, text);
  if (!written) {
    const auto& e = written.error();
    if (e.stage == private_files::WriteError::Stage::Commit)
      return std::unexpected(fmt::format("Failed to commit startup metrics: {}", e.message));
    return std::unexpected(fmt::format("Failed to write startup metrics: {}", e.message));
  }
  return {};
}

void record_startup_metrics(bool success, std::string_view node_source, std::chrono::nanoseconds boot,
                            std::chrono::nanoseconds attempt, std::optional<std::string> error,
                            std::optional<std::chrono::nanoseconds> server_ready, std::uint64_t db_init_ms) {
  if (success) {
    bool expected = false;
    // The exchange lets one success through even when two finish together. The flag is taken
    // before the write, so a write that fails is not retried by a later success.
    if (!startup_metrics_recorded.compare_exchange_strong(expected, true)) return;
  } else if (startup_metrics_recorded.load()) {
    return;
  }

  auto launch = app_launch();
  StartupMetricsRecord record;
  record.app_launch_to_server_ready_ms = whole_ms(std::chrono::steady_clock::now() - launch.instant);
  record.attempt_total_ms = whole_ms(attempt);
  record.db_init_ms = db_init_ms;
  record.error = std::move(error);
  record.nextjs_boot_ms = whole_ms(boot);
  record.node_source = std::string(node_source);
  record.server_ready_at_ms = wall_now_ms();
  // Left empty, and so null in the JSON, when the server never answered in this attempt.
  if (server_ready) record.server_ready_ms = whole_ms(*server_ready);
  record.startup_id = startup_metrics::TIMELINE->startup_id;
  record.success = success;

  auto text = startup_metrics_json(record);
  auto written = write_startup_metrics_file(storage::get_data_dir(), text);
  if (written) {
    console::out("📊 Startup metrics recorded: {}", text);
  } else {
    console::err("⚠️  Failed to persist startup metrics: {}", written.error());
  }
}

}  // namespace node
