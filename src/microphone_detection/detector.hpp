// The meeting-call detector: a thread started once that asks the audio server every 2 s which
// processes record, keeps the allow-listed ones as the current calls, logs calls that appear
// and go, and sends the whole state to the pages after every cycle
// (`meeting-call-detection-snapshot`). A failed cycle marks the detector unavailable and keeps
// the calls of the last successful one. While no page hears the snapshot and the server
// announces no change, the thread sleeps until one of the two happens.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "microphone_detection/allowlist.hpp"
#include "microphone_detection/matching.hpp"
#include "microphone_detection/pulse.hpp"
#include "shell/app.hpp"

namespace microphone_detection {

// The event that carries the whole snapshot, every cycle.
inline constexpr const char* SNAPSHOT_EVENT = "meeting-call-detection-snapshot";

struct DetectorSnapshot {
  std::string platform;
  bool available = false;
  std::string reason;
  std::vector<DetectedCall> calls;
};
nlohmann::ordered_json to_json(const DetectorSnapshot& snapshot);

// Starts the "meeting-call-detector" thread unless it runs already; never fails (a thread that
// cannot start is recorded in the state and logged).
void start(const shell::AppHandle& app);

// The current state, as the page command answers it.
DetectorSnapshot get_meeting_call_detection_snapshot();

// One detector cycle after another, on the detector thread: each asks the audio server, applies
// the outcome to the state and gives the snapshot event's payload. A cycle in which the server
// announced no change since the last successful one changes nothing and gives that cycle's
// payload again, without matching or serialising anew.
class DetectorCycle {
 public:
  explicit DetectorCycle(std::vector<CallApplicationDefinition> definitions);
  const std::string& run();
  // Whether the last cycle succeeded: until the server announces a change, another changes
  // nothing.
  bool settled() const { return matched_ != nullptr; }

 private:
  std::vector<CallApplicationDefinition> definitions_;
  pulse::Uses matched_;  // the users the last successful cycle matched; null after a failed one
  std::string payload_;
};

// The detector loop; returns only when `stop` is set (nothing sets it).
void run_detector(const shell::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& stop,
                  const std::vector<CallApplicationDefinition>& definitions);

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The pause between two cycles (2 s).
void set_cycle_pause(std::chrono::milliseconds pause);
}  // namespace testing
#endif

// Applies one cycle's outcome (its calls, or the enumeration's error text) to the state, logs
// the changes, and returns the state after it.
DetectorSnapshot apply_cycle(std::expected<std::vector<DetectedCall>, std::string> cycle);

}  // namespace microphone_detection
