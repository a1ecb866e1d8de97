// The wall-clock gap detector: where logind cannot tell of sleep, a wake is inferred when a
// 30 s sleep of this thread took more than 90 s of wall-clock time. Runs for the life of the
// process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace power {

using WallTime = std::chrono::system_clock::time_point;

// What one round saw: the wake's time and the sleep's start (30 s after `before`), when
// `after - before` is more than 90 s; none otherwise (a clock that went back is no gap).
struct DetectedWake {
  std::uint64_t gap_seconds;
  std::uint64_t wake_ms;
  std::uint64_t sleep_start_ms;
};
std::optional<DetectedWake> detect_wake(WallTime before, WallTime after);

// Starts the detector's thread (unnamed); a thread that cannot be created is fatal.
void spawn_gap_detector();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Replaces the detector's wall clock and its 30 s sleep (the sleep receives the duration).
void set_gap_clock(std::function<WallTime()> now, std::function<void(std::chrono::seconds)> sleep);
}  // namespace testing
#endif

}  // namespace power
