/*
 * Compares the wall clock before and after a fixed sleep, over and over on its own thread, and
 * reports a wake when far more time passed than was slept. detect_wake holds the decision and
 * touches no shared state, while the loop takes its time and its sleep from one replaceable clock.
 */
#include "power/gap_detector.hpp"

#include <thread>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "power/power.hpp"

namespace power {
namespace {

constexpr std::chrono::seconds CHECK_INTERVAL{30};
constexpr std::chrono::seconds WAKE_GAP{90};

// Times before 1970 become 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_ms(WallTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Clock {
  // Wall-clock time is needed because the Linux monotonic clock stands still while the machine is
  // suspended.
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
  };
};

Clock& clock() {
  static Clock instance;
  return instance;
}

[[noreturn]] void run_gap_detector() {
  for (;;) {
    const WallTime before = clock().now();
    clock().sleep(CHECK_INTERVAL);
    const WallTime after = clock().now();
    if (auto wake = detect_wake(before, after)) {
      console::out("🔋 Wake-from-sleep detected (gap of {}s)", wake->gap_seconds);
      report_power_event("did-wake", wake->wake_ms, wake->sleep_start_ms);
    }
  }
}

}  // namespace

std::optional<DetectedWake> detect_wake(WallTime before, WallTime after) {
  // A gap of exactly 90 s is no wake. With before at 0 s and after at 95 s, the result is
  // gap_seconds 95, wake_ms 95000 and sleep_start_ms 30000.
  const auto gap = after > before ? after - before : WallTime::duration::zero();
  if (gap <= WAKE_GAP) return std::nullopt;
  return DetectedWake{
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(gap).count()),
      unix_ms(after), unix_ms(before + CHECK_INTERVAL)};
}

void spawn_gap_detector() {
  threads::spawn_or_panic("", [] {
    auto stopped =
        panic_guard::catch_unwind_guarded_str("power gap detector thread", [] { run_gap_detector(); });
    if (!stopped) logging::get("power")->error("[power] Gap detector thread stopped: {}", stopped.error());
  });
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The clock has no lock, so set it before the detector thread starts.
void set_gap_clock(std::function<WallTime()> now, std::function<void(std::chrono::seconds)> sleep) {
  clock() = Clock{std::move(now), std::move(sleep)};
}
}  // namespace testing
#endif

}  // namespace power
