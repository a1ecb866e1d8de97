#include "microphone_detection/detector.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "microphone_detection/pulse.hpp"

namespace microphone_detection {
namespace {

// The pause between two cycles (2 s; shorter in tests).
std::atomic<std::int64_t> cycle_pause_ms{2000};
constexpr auto QUIET_BOUND = std::chrono::minutes(10);
constexpr const char* AVAILABLE_REASON = "metadata enumeration is available";

struct DetectorRuntime {
  std::string platform = "linux";
  bool available = false;
  std::string reason = "detector has not started";
  std::vector<DetectedCall> calls;
  bool started = false;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Never destroyed: the detector thread uses it until the process has ended.
panic_guard::Mutex<DetectorRuntime>& RUNTIME = *new panic_guard::Mutex<DetectorRuntime>;

std::shared_ptr<spdlog::logger> log() {
  return logging::get("microphone_detection");
}

DetectorSnapshot snapshot_of(const DetectorRuntime& runtime) {
  return DetectorSnapshot{runtime.platform, runtime.available, runtime.reason, runtime.calls};
}

std::map<std::string, const DetectedCall*> by_key(const std::vector<DetectedCall>& calls) {
  std::map<std::string, const DetectedCall*> keyed;
  for (const auto& call : calls) keyed.emplace(call.call_key, &call);
  return keyed;
}

}  // namespace

nlohmann::ordered_json to_json(const DetectorSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["platform"] = snapshot.platform;
  out["available"] = snapshot.available;
  out["reason"] = snapshot.reason;
  out["calls"] = nlohmann::ordered_json::array();
  for (const auto& call : snapshot.calls) out["calls"].push_back(to_json(call));
  return out;
}

DetectorSnapshot apply_cycle(std::expected<std::vector<DetectedCall>, std::string> cycle) {
  auto runtime = panic_guard::lock_recovered(RUNTIME, "meeting call detector state");
  const std::vector<DetectedCall> previous = runtime->calls;
  const bool was_available = runtime->available;
  if (cycle) {
    runtime->available = true;
    runtime->reason = AVAILABLE_REASON;
    runtime->calls = std::move(*cycle);
  } else {
    runtime->available = false;
    runtime->reason = std::move(cycle.error());
  }
  if (runtime->available != was_available)
    log()->info("[MeetingCallDetection] available={} reason={}", runtime->available, runtime->reason);
  const auto before = by_key(previous);
  const auto now = by_key(runtime->calls);
  for (const auto& call : runtime->calls) {
    if (!before.contains(call.call_key))
      log()->info("[MeetingCallDetection] call detected application={} pid={} source={}", call.application_id,
                  call.pid, call.source);
  }
  for (const auto& call : previous) {
    if (!now.contains(call.call_key))
      log()->info("[MeetingCallDetection] call released application={} pid={} source={}", call.application_id,
                  call.pid, call.source);
  }
  return snapshot_of(*runtime);
}

DetectorCycle::DetectorCycle(std::vector<CallApplicationDefinition> definitions)
    : definitions_(std::move(definitions)) {}

const std::string& DetectorCycle::run() {
  // The guard's own error (a panic) first, then the enumeration's.
  auto guarded = panic_guard::catch_unwind_guarded_str("meeting call detector enumeration",
                                                       [] { return pulse::enumerate(); });
  std::expected<pulse::Uses, std::string> uses =
      guarded ? std::move(*guarded) : std::unexpected(std::move(guarded.error()));
  // The server announced no change since a successful cycle: the state, and so the snapshot,
  // are that cycle's.
  if (uses && matched_ && *uses == matched_) return payload_;
  matched_ = nullptr;
  const DetectorSnapshot snapshot =
      apply_cycle(uses ? std::expected<std::vector<DetectedCall>, std::string>(
                             match_calls(**uses, definitions_, static_cast<std::int32_t>(::getpid())))
                       : std::unexpected(std::move(uses.error())));
  payload_ = shell::page_json(to_json(snapshot));
  if (uses) matched_ = std::move(*uses);
  return payload_;
}

void run_detector(const shell::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& stop,
                  const std::vector<CallApplicationDefinition>& definitions) {
  DetectorCycle cycle(definitions);
  const auto waker = std::make_shared<pulse::Waker>();
  while (!stop->load()) {
    app.emit_serialized(SNAPSHOT_EVENT, cycle.run());
    std::this_thread::sleep_for(std::chrono::milliseconds(cycle_pause_ms.load()));
    // After a successful cycle, and until the server announces a change, a cycle would find
    // the same state; while no page hears the snapshot, sending it again reaches nobody. The
    // thread then sleeps until the server announces something, the connection fails or a page
    // comes to listen (and at most QUIET_BOUND), instead of waking every cycle for nothing.
    if (!cycle.settled()) continue;
    waker->reset();
    if (app.unheard(SNAPSHOT_EVENT, [waker] { waker->wake(); }))
      pulse::wait_for_announcement(*waker, QUIET_BOUND);
  }
}

void start(const shell::AppHandle& app) {
  auto runtime = panic_guard::lock_recovered(RUNTIME, "start meeting call detector");
  if (runtime->started) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = threads::spawn_thread("meeting-call-detector", [app, stop] {
    const auto definitions = load_allowlist();
    run_detector(app, stop, definitions);
  });
  if (!thread) {
    runtime->reason = fmt::format("Failed to start detector: {}", thread.error());
    log()->error("[MeetingCallDetection] {}", runtime->reason);
    return;
  }
  runtime->started = true;
  runtime->stop = std::move(stop);
}

DetectorSnapshot get_meeting_call_detection_snapshot() {
  auto runtime = panic_guard::lock_recovered(RUNTIME, "read meeting call detector state");
  return snapshot_of(*runtime);
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_cycle_pause(std::chrono::milliseconds pause) {
  cycle_pause_ms = pause.count();
}
}  // namespace testing
#endif

}  // namespace microphone_detection
