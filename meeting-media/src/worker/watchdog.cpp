#include "worker/watchdog.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/console.hpp"
#include "worker/testing.hpp"

namespace worker {
namespace {

constexpr std::uint64_t WATCHDOG_PAUSE_MS = 1000;
// Longest sleep of the watchdog between checks; it wakes earlier for a deadline that falls
// sooner and when the control input ends.
constexpr std::uint64_t WATCHDOG_TICK_MS = 500;

[[noreturn]] void watchdog_exit(int code, const char* reason, std::uint64_t now) {
  console::diagnostic("native_watchdog_exit code={} reason={} elapsed_ms={}", code, reason, now);
  ::_exit(code);
}

}  // namespace

// Checks the deadlines whenever one of them can have passed (and at least every 500 ms).
void watch(std::shared_ptr<Control> control) {
  const WatchdogDeadlines deadlines = watchdog_deadlines();
  std::uint64_t due = 0;
  std::uint64_t grace_until = 0;
  while (!control->watchdog_done) {
    const std::uint64_t now = control->clock_ms();
    if (now > due && now - due > WATCHDOG_PAUSE_MS) grace_until = now + deadlines.pause_grace_ms;
    const bool frames = control->frames_arrived;
    if (frames && now > grace_until &&
        now - std::min(now, control->heartbeat_ms.load()) > deadlines.engine_stall_ms)
      watchdog_exit(71, "engine_stall", now);
    const std::uint64_t ended = control->input_ended_ms;
    if (ended != 0) {
      if (now - std::min(now, ended) > deadlines.stop_ms || (!frames && now > deadlines.start_ms))
        watchdog_exit(70, "stop_deadline", now);
    } else if (!frames && now > deadlines.start_ms) {
      watchdog_exit(70, "startup_deadline", now);
    }
    // The first instant at which each deadline can be exceeded (heartbeats may move the
    // engine-stall one on; the next check looks again).
    due = now + WATCHDOG_TICK_MS;
    auto sooner = [&](std::uint64_t at) {
      if (at > now) due = std::min(due, at);
    };
    if (!frames) sooner(deadlines.start_ms + 1);
    if (ended != 0) sooner(ended + deadlines.stop_ms + 1);
    if (frames) sooner(std::max(grace_until, control->heartbeat_ms.load() + deadlines.engine_stall_ms) + 1);
    control->watchdog_wakeup.wait_for(std::chrono::milliseconds(due - now));
  }
}

}  // namespace worker
