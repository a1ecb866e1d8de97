#include "node/process_slot.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "node/launch.hpp"
#include "node/status.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "common/unique_fd.hpp"

namespace node {

panic_guard::Mutex<std::optional<int>> NODEJS_EXIT_CODE;
panic_guard::Mutex<std::optional<std::string>> NODEJS_STDERR;

namespace {
std::atomic<std::int64_t> monitor_interval_ms{1000};

// How long the monitor sleeps on a child that runs before it looks at the slot again: a stop
// ends the child (which wakes the monitor at once), so this only bounds the wait.
constexpr int SLOT_LOOK_MS = 60'000;

// Sleeps until the child ends (woken by its process descriptor) or the bound passes; without a
// descriptor (a kernel that has none) it looks once per monitor interval.
void wait_for_end(const sys::UniqueFd& exited) {
  if (!exited) {
    std::this_thread::sleep_for(monitor_interval());
    return;
  }
  pollfd fd{exited.get(), POLLIN, 0};
  (void)::poll(&fd, 1, SLOT_LOOK_MS);
}

void monitor(const std::shared_ptr<ProcessSlot>& slot, pid_t pid,
             const std::optional<std::filesystem::path>& capture) {
  // The child is not reaped before this monitor does it, so the pid is still the child's.
  const sys::UniqueFd exited = process::exit_descriptor(pid);
  for (;;) {
    wait_for_end(exited);
    std::expected<std::optional<process::ExitStatus>, std::string> polled;
    {
      auto guard = panic_guard::lock_recovered(*slot, "monitor node process handle");
      if (!*guard || (*guard)->process.pid() != pid) {
        // Taken over by a stop or replaced by a newer start.
        store_captured_stderr_then_remove(capture);
        return;
      }
      polled = (*guard)->process.try_wait();
    }
    if (!polled) {
      console::err("⚠️  Failed to poll Node.js process: {}", polled.error());
      store_captured_stderr_then_remove(capture);
      return;
    }
    if (!*polled) continue;

    std::optional<int> code = (*polled)->code();
    console::out("⚠️  Node.js process exited with status: {}",
                 code ? fmt::format("Some({})", *code) : std::string("None"));
    if (nextjs_started.exchange(false)) {
      emit_crash_event(code ? fmt::format("Server crashed with exit code: {}", *code)
                            : std::string("Server process exited unexpectedly"));
    }
    std::string captured = read_trimmed_captured_stderr(capture);
    *panic_guard::lock_recovered(NODEJS_EXIT_CODE, "store node exit code") = code;
    if (!captured.empty()) {
      std::string block = "═══ Node.js stderr ═══\n";
      auto all = text::lines(captured);
      for (size_t i = 0; i < all.size() && i < 20; ++i) block += fmt::format("  {}\n", all[i]);
      block += std::string("═════════════════════");
      console::err(block);
    }
    *panic_guard::lock_recovered(NODEJS_STDERR, "store node stderr") =
        captured.empty() ? std::nullopt : std::optional<std::string>(captured);
    if (code) console::err("Exit code: {}", *code);
    remove_captured_stderr(capture);
    return;
  }
}

}  // namespace

namespace {
std::mutex LAUNCH_GATE_MUTEX;
bool LAUNCH_GATE_CLOSED = false;  // guarded by LAUNCH_GATE_MUTEX
}  // namespace

std::optional<std::unique_lock<std::mutex>> LaunchGate::enter() {
  std::unique_lock lock(LAUNCH_GATE_MUTEX);
  if (LAUNCH_GATE_CLOSED) return std::nullopt;
  return lock;
}

void LaunchGate::close_for_exit() {
  std::lock_guard lock(LAUNCH_GATE_MUTEX);
  LAUNCH_GATE_CLOSED = true;
}

std::chrono::milliseconds monitor_interval() {
  return std::chrono::milliseconds(monitor_interval_ms.load());
}

std::shared_ptr<ProcessSlot> nodejs_process() {
  // Never destroyed: the watchdog, the monitors and a start thread still polling may wake up
  // while the exiting program runs its static destructors, and must not copy a freed pointer.
  static const auto* const NODEJS_PROCESS = new std::shared_ptr<ProcessSlot>(std::make_shared<ProcessSlot>());
  return *NODEJS_PROCESS;
}

panic_guard::MutexGuard<std::optional<ServerChild>> lock_node_process(std::string_view during) {
  return panic_guard::lock_recovered(*nodejs_process(), during);
}

void store_node_process(ServerChild child) {
  std::optional<ServerChild> replaced;
  {
    auto guard = panic_guard::lock_recovered(*nodejs_process(), "store node process handle");
    replaced = std::move(*guard);
    *guard = std::move(child);
  }
  if (!replaced) return;
  replaced->process.close_pipes();
  // Nobody else holds the replaced child any more: reap it when it ends, so no zombie stays.
  if (auto st = replaced->process.try_wait(); st && *st) return;
  auto reaper = [child = std::move(*replaced)]() mutable { (void)child.process.wait(); };
  (void)threads::spawn_thread("node-reaper", std::move(reaper));
}

void spawn_process_monitor(std::shared_ptr<ProcessSlot> slot, pid_t pid,
                           std::optional<std::filesystem::path> capture) {
  threads::spawn_or_panic("node-monitor", [slot = std::move(slot), pid, capture = std::move(capture)] {
    auto outcome = panic_guard::catch_unwind_guarded_str("node process monitor thread",
                                                         [&] { monitor(slot, pid, capture); });
    if (!outcome) console::err("⚠️  Node.js process monitor stopped unexpectedly: {}", outcome.error());
  });
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_monitor_interval(std::chrono::milliseconds interval) {
  monitor_interval_ms = interval.count();
}
}  // namespace testing
#endif

}  // namespace node
