#include "worker/watchdog.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/console.hpp"

namespace worker {
namespace {

constexpr std::uint64_t START_DEADLINE_MS = 10000;
constexpr std::uint64_t STOP_DEADLINE_MS = 3000;
constexpr std::uint64_t ENGINE_STALL_MS = 10000;
constexpr std::uint64_t PAUSE_GRACE_MS = 10000;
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
  std::uint64_t due = 0;
  std::uint64_t grace_until = 0;
  while (!control->watchdog_done) {
    const std::uint64_t now = control->clock_ms();
    if (now > due && now - due > WATCHDOG_PAUSE_MS) grace_until = now + PAUSE_GRACE_MS;
    const bool frames = control->frames_arrived;
    if (frames && now > grace_until && now - std::min(now, control->heartbeat_ms.load()) > ENGINE_STALL_MS)
      watchdog_exit(71, "engine_stall", now);
    const std::uint64_t ended = control->input_ended_ms;
    if (ended != 0) {
      if (now - std::min(now, ended) > STOP_DEADLINE_MS || (!frames && now > START_DEADLINE_MS))
        watchdog_exit(70, "stop_deadline", now);
    } else if (!frames && now > START_DEADLINE_MS) {
      watchdog_exit(70, "startup_deadline", now);
    }
    // The first instant at which each deadline can be exceeded (heartbeats may move the
    // engine-stall one on; the next check looks again).
    due = now + WATCHDOG_TICK_MS;
    auto sooner = [&](std::uint64_t at) {
      if (at > now) due = std::min(due, at);
    };
    if (!frames) sooner(START_DEADLINE_MS + 1);
    if (ended != 0) sooner(ended + STOP_DEADLINE_MS + 1);
    if (frames) sooner(std::max(grace_until, control->heartbeat_ms.load() + ENGINE_STALL_MS) + 1);
    control->watchdog_wakeup.wait_for(std::chrono::milliseconds(due - now));
  }
}

}  // namespace worker
