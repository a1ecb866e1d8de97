#include "node/supervisor/stop.hpp"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "common/scope_exit.hpp"
#include "node/download.hpp"
#include "node/launch.hpp"
#include "node/port_cleanup.hpp"
#include "node/process_slot.hpp"
#include "node/process_tree.hpp"
#include "node/status.hpp"
#include "node/supervisor/start.hpp"

namespace node {

namespace {

// How long a stop lets the server's Node.js child, which leads a process group of its own, end
// on its own after SIGTERM before SIGKILL (`process::Child::end` sends both, to the group and to
// the child itself): 500 ms.
std::atomic<std::int64_t> term_grace_ms{500};

std::chrono::milliseconds term_grace() {
  return std::chrono::milliseconds(term_grace_ms.load());
}

// At most one orderly or panic-hook stop runs at a time.
std::atomic<bool> is_cleaning{false};

// Clears is_cleaning (on every way out of a stop that took it) and wakes a stop that waits for it.
void put_cleaning_flag_back() {
  is_cleaning.store(false);
  is_cleaning.notify_all();
}

bool take_cleaning_flag() {
  bool expected = false;
  return is_cleaning.compare_exchange_strong(expected, true);
}

// The body of the orderly stops, run with is_cleaning taken.
void stop_child_and_free_port() {
  console::out("🧹 Cleaning up Node.js process...");
  std::optional<ServerChild> taken;
  taken.swap(*lock_node_process("cleanup node process handle"));
  if (taken) {
    auto& child = taken->process;
    const char* mark = taken->tree_mark.c_str();
    console::out("🔨 Terminating Node.js process via handle (PID: {})...", child.pid());
    auto polled = child.try_wait();
    if (!polled) {
      console::err("⚠️  Skipping Node.js PID termination after wait check failed: {}", polled.error());
    } else if (!*polled) {
      console::out("🔨 Terminating Node.js process via PID ({})...", child.pid());
      // What the server started ends with it, also what left its group (a worker in a session
      // of its own): found through the process tree while the server, still unreaped, holds
      // its group's id and is their parent, and by the tree's mark what forked twice and left
      // (also while the server handled the SIGTERM); looked for again, frozen, before the SIGKILL.
      ProcessTree tree(child.pid(), mark);
      tree.collect(false);
      (void)child.end({.term_grace = term_grace(), .along = [&tree](int signal) {
                         if (signal == SIGKILL) tree.collect(true);
                         tree.signal(signal);
                       }});
    } else {
      // A server that is gone was reaped: its pid, its group's id, may be a stranger's group by
      // now, so the group is not signalled. What its tree left that carries the mark ends here;
      // the rest of its group as the lifeline closes (the sentinel, a member, holds its id).
      ProcessTree rest(0, mark);
      rest.collect(true);
      rest.signal(SIGKILL);
    }
    child.close_pipes();
    taken.reset();  // its group's lifeline too
  }
  port_cleanup::cleanup_port(SERVER_PORT);
  console::out("✅ Cleanup completed");
}

}  // namespace

#ifdef TOVRANE_TEST_BUILD
void testing::set_term_grace(std::chrono::milliseconds grace) {
  term_grace_ms = grace.count();
}
#endif

bool started_server_is_running() {
  // Set only once the answer on the port came from our own child, cleared when it stops.
  if (!nextjs_started.load()) return false;
  auto slot = lock_node_process("check started server");
  if (!*slot) return false;
  auto polled = (*slot)->process.try_wait();
  return polled && !*polled;
}

std::expected<void, std::string> restart_server() {
  console::out("🔄 Restarting Next.js server...");
  auto handle = stored_app_handle();
  if (!handle) return std::unexpected(fmt::format("cannot restart the Next.js server: {}", NO_HANDLE_REASON));
  clear_startup_error();
  nextjs_started.store(false);
  emit_server_status_event("starting");
  // A start in progress (a restart clicked twice, a watchdog restart) is bringing up a fresh
  // server already: this restart joins it. Stopping its child would leave that start waiting
  // for a server nobody runs any more.
  auto claim = StartupClaim::take();
  if (!claim) {
    console::out("🔄 A start is already in progress; the restart joins it");
    return {};
  }
  cleanup_nodejs_process();
  start_nextjs_server(*handle, std::move(*claim));
  return {};
}

void cleanup_nodejs_process() {
  if (!take_cleaning_flag()) {
    console::out("🧹 Cleanup already in progress, skipping...");
    return;
  }
  const sys::ScopeExit held(put_cleaning_flag_back);
  stop_child_and_free_port();
}

void cleanup_nodejs_process_for_exit() {
  LaunchGate::close_for_exit();
  // A runtime download still running is not waited for: its partial archive goes now.
  remove_download_folders();
  // A stop that runs already (a watchdog restart, `restart_server`) may have taken an older
  // child while a newer one is in the slot: skipping would leave that one running after exit.
  bool announced = false;
  while (!take_cleaning_flag()) {
    if (!announced) console::out("🧹 Waiting for the running Node.js cleanup to finish...");
    announced = true;
    is_cleaning.wait(true);
  }
  const sys::ScopeExit held(put_cleaning_flag_back);
  stop_child_and_free_port();
}

void cleanup_nodejs_process_from_panic_hook() {
  if (!take_cleaning_flag()) {
    console::out("🧹 Cleanup already in progress, skipping panic-hook cleanup...");
    return;
  }
  const sys::ScopeExit held(put_cleaning_flag_back);
  console::out("🧹 Cleaning up Node.js process from panic hook...");
  // The failing thread may hold the slot: a few tries, never a blocking wait.
  std::optional<ServerChild> taken;
  bool locked = false;
  for (int i = 0; i < 50 && !locked; ++i) {
    if (auto guard = nodejs_process()->try_lock()) {
      taken.swap(**guard);
      locked = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!locked) {
    console::err("⚠️  Skipping Node.js handle cleanup during panic; handle lock stayed busy");
  } else if (taken) {
    auto& child = taken->process;
    console::out("🔨 Terminating Node.js process from panic hook (PID: {})...", child.pid());
    auto polled = child.try_wait();
    if (!polled) {
      console::err("⚠️  Skipping panic-hook Node.js PID termination after wait check failed: {}",
                   polled.error());
    } else if (!*polled) {
      (void)child.end({.reap = false});
    }
    child.close_pipes();
  }
  console::out("✅ Panic-hook cleanup completed");
}

void terminate_failed_startup_child() {
  // The child stays in the slot, where its monitor records how it ended; the slot is locked
  // only to signal it, and the SIGKILL goes only to the very child that got the SIGTERM.
  std::optional<pid_t> pid;
  (void)process::end(
      [&pid](const std::function<void(process::Child&)>& with) {
        auto slot = lock_node_process(pid ? "kill failed startup child via handle"
                                          : "terminate failed startup child");
        if (!*slot || (pid && (*slot)->process.pid() != *pid)) return false;
        if (!pid) {
          pid = (*slot)->process.pid();
          console::out("🔨 Terminating Node.js process via PID ({})...", *pid);
        }
        with((*slot)->process);
        return true;
      },
      {.term_grace = term_grace(), .reap = false});
  port_cleanup::cleanup_port(SERVER_PORT);
}

}  // namespace node
