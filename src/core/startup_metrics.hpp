// The start-up timeline: every notable start-up step records a stage {elapsedMs, outcome,
// phase}, kept in one process-wide list (at most 96 stages, the first being process_launch)
// and printed at once as "[StartupNative] {json}" on standard output.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.hpp"

namespace startup_metrics {

inline constexpr std::size_t MAX_STAGES = 96;

struct Timeline {
  std::string startup_id;                       // "st_{launch ms}-{pid}"
  std::chrono::steady_clock::time_point start;  // elapsed times count from here
  std::uint64_t launch_at_ms = 0;               // Unix ms at creation (0 before epoch)
  panic_guard::Mutex<std::vector<nlohmann::json>> stages;
};

// The process-wide timeline, created on first use (thread-safe). `TIMELINE.get()` forces it.
class LazyTimeline {
 public:
  Timeline& get() const;
  Timeline* operator->() const { return &get(); }
};
inline constexpr LazyTimeline TIMELINE{};

// Appends one stage and prints its line; after 96 stored stages it does nothing.
void record_stage(std::string_view phase, std::string_view outcome);

// The "[StartupNative]" line's JSON for one stage object.
std::string stage_line_json(const Timeline& timeline, const nlohmann::json& stage);

struct TimelineSnapshot {
  std::string startup_id;
  std::uint64_t launch_at_ms = 0;
  std::vector<nlohmann::json> stages;
};

// For `read_startup_timeline`: a copy of the timeline under its lock (taken directly). Error
// "Startup timeline unavailable" when the lock was poisoned.
std::expected<TimelineSnapshot, std::string> read_timeline();

}  // namespace startup_metrics
