// The running Node.js child of the local web server: the process-wide slot that holds it, the
// exit record of the last child seen to end, and the per-child process monitor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "common/unique_fd.hpp"

namespace node {

// A launched server: its child, which leads a process group of its own, and the lifeline of the
// sentinel that ends that whole group when this program ends (node/group_guard). Dropping the
// handle closes the lifeline, which ends the group too: the group lives only as long as we hold
// its server.
struct ServerChild {
  process::Child process;
  sys::UniqueFd group_lifeline;  // empty when the group could not be guarded
  // The environment entry its launch gave the server, which marks what the server's tree
  // started wherever it went (node/process_tree); empty when none was given.
  std::string tree_mark;
};

using ProcessSlot = panic_guard::Mutex<std::optional<ServerChild>>;

// NODEJS_PROCESS: shared, created on first use, empty at start.
std::shared_ptr<ProcessSlot> nodejs_process();
// The slot, locked; a lock its last holder left by a failure is taken over with a warning
// naming `during`.
panic_guard::MutexGuard<std::optional<ServerChild>> lock_node_process(std::string_view during);

// Exit code of the last child its monitor saw exit (absent for a signal).
extern panic_guard::Mutex<std::optional<int>> NODEJS_EXIT_CODE;
// Captured standard error of that child (absent when the capture was empty).
extern panic_guard::Mutex<std::optional<std::string>> NODEJS_STDERR;

// Stores a freshly launched child, replacing any child stored before. The replaced child is
// not signalled; its pipe ends are closed and it is reaped in the background once it ends, when
// its group's lifeline goes too.
void store_node_process(ServerChild child);

// Every launch passes this gate from before it spawns its child until the child is in the slot.
// Once the exit clean-up has closed it no child is started any more, and closing waits for a
// launch in flight, so the clean-up always finds that launch's child in the slot.
class LaunchGate {
 public:
  // Held while the launch runs; none once the gate is closed.
  static std::optional<std::unique_lock<std::mutex>> enter();
  static void close_for_exit();
};

// Starts the monitor of one child on an unnamed thread; a thread that cannot be started is a
// failure of the caller (panic).
void spawn_process_monitor(std::shared_ptr<ProcessSlot> slot, pid_t pid,
                           std::optional<std::filesystem::path> capture);

// The monitor wakes when its child ends; where the kernel gives no process descriptor it polls
// with this pause (1 s), which also bounds how late an ended child is recorded.
std::chrono::milliseconds monitor_interval();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_monitor_interval(std::chrono::milliseconds interval);
}
#endif

}  // namespace node
