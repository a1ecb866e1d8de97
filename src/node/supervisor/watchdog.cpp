#include "node/supervisor/watchdog.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "node/process_slot.hpp"
#include "node/status.hpp"
#include "node/supervisor/start.hpp"
#include "node/supervisor/stop.hpp"

namespace node {

namespace {

std::atomic<std::int64_t> watchdog_interval_ms{30'000};
std::atomic<std::int64_t> watchdog_restart_delay_ms{5'000};

// Whether the watched child is still the one in the slot.
bool still_watched(pid_t watched) {
  auto slot = lock_node_process("watchdog node process handle");
  return *slot && (*slot)->process.pid() == watched;
}

// Whether the watched child has died; none when it left the slot (stopped, or replaced by a
// restart), so this watchdog has nothing left to do.
std::optional<bool> watched_child_died(pid_t watched) {
  auto slot = lock_node_process("watchdog node process handle");
  if (!*slot || (*slot)->process.pid() != watched) return std::nullopt;
  auto polled = (*slot)->process.try_wait();
  if (!polled) {
    console::err("⚠️  Watchdog failed to poll Node.js: {}", polled.error());
    return true;
  }
  return polled->has_value();
}

void watch(pid_t watched) {
  for (;;) {
    std::this_thread::sleep_for(watchdog_interval());
    auto died = watched_child_died(watched);
    if (!died) return;
    if (!*died) continue;

    console::err("⚠️  Watchdog detected Node.js process is dead");
    nextjs_started.store(false);
    emit_crash_event("Server process died unexpectedly. Restarting...");
    console::err("🔄 Auto-restarting in 5 seconds...");
    std::this_thread::sleep_for(watchdog_restart_delay());
    // A start in progress (a restart from the page) brings a new server up already, and its
    // child must not be stopped here.
    auto claim = StartupClaim::take();
    if (!claim) {
      console::out("⚠️  Startup already in progress, skipping");
      return;
    }
    // A restart or an exit may have taken over meanwhile.
    if (!still_watched(watched)) return;
    cleanup_nodejs_process();
    if (auto handle = stored_app_handle()) {
      start_nextjs_server(*handle, std::move(*claim));
    } else {
      console::err("⚠️  Watchdog cannot restart the sidecar: {}. Restart the application.",
                   NO_HANDLE_REASON);
      set_startup_error(
          fmt::format("Watchdog cannot restart the sidecar: {}. Restart the application.", NO_HANDLE_REASON));
    }
    return;
  }
}

}  // namespace

std::chrono::milliseconds watchdog_interval() {
  return std::chrono::milliseconds(watchdog_interval_ms.load());
}
std::chrono::milliseconds watchdog_restart_delay() {
  return std::chrono::milliseconds(watchdog_restart_delay_ms.load());
}

void spawn_watchdog_thread() {
  std::optional<pid_t> watched;
  {
    auto slot = lock_node_process("watchdog node process handle");
    if (*slot) watched = (*slot)->process.pid();
  }
  threads::spawn_or_panic("node-watchdog", [watched] {
    // A watchdog belongs to the child its start launched; without one it has nothing to watch.
    if (!watched) return;
    auto outcome = panic_guard::catch_unwind_guarded_str("node watchdog thread", [&] { watch(*watched); });
    if (!outcome) console::err("⚠️  Node.js watchdog stopped unexpectedly: {}", outcome.error());
  });
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_watchdog_interval(std::chrono::milliseconds interval) {
  watchdog_interval_ms = interval.count();
}
void set_watchdog_restart_delay(std::chrono::milliseconds delay) {
  watchdog_restart_delay_ms = delay.count();
}
}  // namespace testing
#endif

}  // namespace node
