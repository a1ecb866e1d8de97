/*
 * Keeps an in-memory list of start-up steps and prints a JSON line for those recorded through
 * record_stage. The first use of TIMELINE creates the list and stores the launch stage without
 * printing it; later stages count their time from that moment. A poisoned lock is treated in two
 * ways: recording still prints the line but stores nothing, while reading returns an error.
 */
#include "core/startup_metrics.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include "base/console.hpp"

namespace startup_metrics {

namespace {

Timeline* create_timeline() {
  auto* t = new Timeline();  // lives for the whole process
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() > 0) {
    t->launch_at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  }
  t->startup_id = fmt::format("st_{}-{}", t->launch_at_ms, static_cast<long long>(::getpid()));
  // The steady clock keeps elapsed times from jumping or going negative when the system time is
  // changed.
  t->start = std::chrono::steady_clock::now();
  auto locked = t->stages.lock();
  locked.guard->reserve(1);
  locked.guard->push_back(
      nlohmann::json{{"elapsedMs", 0}, {"outcome", "started"}, {"phase", "process_launch"}});
  return t;
}

}  // namespace

Timeline& LazyTimeline::get() const {
  // A local static is initialised once even when several threads arrive together.
  static Timeline* timeline = create_timeline();
  return *timeline;
}

std::string stage_line_json(const Timeline& timeline, const nlohmann::json& stage) {
  // A sorted-key object: event, launch_at_ms, stage, startup_id.
  nlohmann::json line{{"event", "startup_native_phase"},
                      {"launch_at_ms", timeline.launch_at_ms},
                      {"stage", stage},
                      {"startup_id", timeline.startup_id}};
  // Invalid UTF-8 is replaced, since the default error handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void record_stage(std::string_view phase, std::string_view outcome) {
  Timeline& timeline = TIMELINE.get();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       timeline.start);
  nlohmann::json stage{{"elapsedMs", static_cast<std::uint64_t>(elapsed.count())},
                       {"outcome", std::string(outcome)},
                       {"phase", std::string(phase)}};
  {
    auto [guard, was_poisoned] = timeline.stages.lock();
    if (!was_poisoned) {
      // The launch stage counts too: 95 calls are stored, and the 96th neither stores nor prints.
      if (guard->size() >= MAX_STAGES) return;
      guard->push_back(stage);
    }
  }
  // The console writes each line whole, so concurrent recorders never interleave within one.
  console::out("[StartupNative] {}", stage_line_json(timeline, stage));
}

std::expected<TimelineSnapshot, std::string> read_timeline() {
  Timeline& timeline = TIMELINE.get();
  auto [guard, was_poisoned] = timeline.stages.lock();
  if (was_poisoned) return std::unexpected(std::string("Startup timeline unavailable"));
  return TimelineSnapshot{timeline.startup_id, timeline.launch_at_ms, *guard};
}

}  // namespace startup_metrics
