// Test builds only (see CMakeLists.txt).
#include "worker/testing.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace worker {
namespace {
// Zero means no hang.
std::atomic<std::int64_t> loop_hang_ms{0};
// The deadlines change as a set, so a lock keeps a reader from seeing a mix of old and new fields.
std::mutex injected_deadlines_mutex;
// Holds the struct's member defaults until a test sets others.
WatchdogDeadlines injected_deadlines;
}  // namespace

void testing::set_loop_hang(std::chrono::milliseconds hang) {
  loop_hang_ms = hang.count();
}

std::chrono::milliseconds loop_hang() {
  return std::chrono::milliseconds(loop_hang_ms.load());
}

void testing::set_watchdog_deadlines(const WatchdogDeadlines& changed) {
  std::lock_guard lock(injected_deadlines_mutex);
  injected_deadlines = changed;
}

WatchdogDeadlines watchdog_deadlines() {
  std::lock_guard lock(injected_deadlines_mutex);
  return injected_deadlines;
}

}  // namespace worker
