// Values of the recording mode that tests change. The setters exist in test builds only; in a
// release build each value is a constant.
#pragma once

#include <chrono>
#include <cstdint>

namespace worker {

// The watchdog's deadlines, in milliseconds (see watchdog.hpp).
struct WatchdogDeadlines {
  std::uint64_t start_ms = 10000;         // no frames this long after start: status 70
  std::uint64_t stop_ms = 3000;           // not finished this long after the input ended: status 70
  std::uint64_t engine_stall_ms = 10000;  // no heartbeat this long after frames arrived: status 71
  std::uint64_t pause_grace_ms = 10000;   // the engine-stall deadline waits this long after a pause
};

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The control loop hangs once for `hang` after the first frames (while the other threads run
// on), so tests see the watchdog end it.
void set_loop_hang(std::chrono::milliseconds hang);
// Tests that wait for a deadline shorten it; the others lengthen them, so a busy machine never
// ends their recording.
void set_watchdog_deadlines(const WatchdogDeadlines& deadlines);
}  // namespace testing

std::chrono::milliseconds loop_hang();
WatchdogDeadlines watchdog_deadlines();
#else
constexpr std::chrono::milliseconds loop_hang() {
  return std::chrono::milliseconds::zero();
}
constexpr WatchdogDeadlines watchdog_deadlines() {
  return {};
}
#endif

}  // namespace worker
