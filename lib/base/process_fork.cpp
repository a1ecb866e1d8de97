#include "base/process_fork.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/threads.hpp"
#include "common/try.hpp"

namespace process::detail {
namespace {

using Outcome = std::expected<pid_t, std::string>;

// What the child gives back: the errno of the step that failed before the exec. The child
// shares our memory until it execs (CLONE_VM), and we are suspended meanwhile (CLONE_VFORK).
struct ChildStart {
  const ForkPlan* plan = nullptr;
  pid_t parent = 0;
  int error = 0;
};

// Only async-signal-safe calls from here to the exec: the child of a threaded program, on a
// stack of its own in our memory.
int run_child(void* data) {
  auto& start = *static_cast<ChildStart*>(data);
  const ForkPlan& plan = *start.plan;
  auto fail = [&start](int error) {
    start.error = error;
    ::_exit(127);
  };
  if (plan.death_signal != 0 && ::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail(errno);
  // The parent ended before the request took effect: no signal will come, so go now.
  if (::getppid() != start.parent) ::_exit(127);
  if (plan.new_session) {
    if (::setsid() < 0) fail(errno);
  } else if (plan.new_process_group && ::setpgid(0, 0) != 0) {
    fail(errno);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Signals we handle or ignore (SIGPIPE) must not stay so in the program we start; the ones
  // the C library keeps for itself refuse the change, which is fine.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  for (int target = 0; target < 3; ++target) {
    const int from = plan.stdio[target];
    if (from < 0) continue;
    if (from == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(from, target) < 0) {
      fail(errno);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  // Nothing of ours but the three standard streams reaches the program, even descriptors that
  // a library opened without close-on-exec.
  if (::close_range(3, ~0U, 0) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  return 127;
}

// Runs on the spawner thread. Like posix_spawn, the child is cloned sharing our memory and we
// wait for its exec, so no copy of this (large) process is made.
Outcome fork_exec(const ForkPlan& plan) {
  static constexpr std::size_t STACK_BYTES = 64 * 1024;
  alignas(64) static char stack[STACK_BYTES];  // one start at a time, on this thread only
  ChildStart start{&plan, ::getpid(), 0};
  const pid_t pid = ::clone(run_child, stack + STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (pid < 0) return std::unexpected(sys::errno_message());
  if (start.error == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(sys::errno_message(start.error));
}

// The spawner: one request at a time, handed over under `mutex`. Never destroyed, since its
// thread waits on it until the process ends.
struct Spawner {
  std::mutex one_at_a_time;
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;  // guarded by one_at_a_time
  const ForkPlan* request = nullptr;
  std::optional<Outcome> answer;
};

Spawner& spawner() {
  static Spawner* const instance = new Spawner();
  return *instance;
}

void serve(Spawner& s) {
  // No signal is ever handled on this thread, and a forked child starts with every signal
  // blocked until it has put back the default actions.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return s.request != nullptr; });
    const ForkPlan* plan = std::exchange(s.request, nullptr);
    lock.unlock();
    Outcome outcome = std::unexpected(std::string("the spawner failed"));
    try {
      outcome = fork_exec(*plan);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    lock.lock();
    s.answer = std::move(outcome);
    s.changed.notify_all();
  }
}

}  // namespace

std::expected<pid_t, std::string> fork_exec_dying_with_us(const ForkPlan& plan) {
  auto& s = spawner();
  std::lock_guard one(s.one_at_a_time);
  if (!s.running) {
    // The handle is dropped (detached): the spawner serves for the rest of the process.
    TRY(threads::spawn_thread("process-spawner", [&s] { serve(s); }));
    s.running = true;
  }
  std::unique_lock lock(s.mutex);
  s.answer.reset();
  s.request = &plan;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return s.answer.has_value(); });
  return *std::exchange(s.answer, std::nullopt);
}

std::expected<std::string, std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry is the current folder.
    std::string candidate = fmt::format("{}/{}", folder.empty() ? std::string_view(".") : folder, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::unexpected(sys::errno_message(ENOENT));
}

}  // namespace process::detail
