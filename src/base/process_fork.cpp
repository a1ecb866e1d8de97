#include "base/process_fork.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

#include "base/threads.hpp"

namespace process::detail {
namespace {

using Outcome = std::expected<pid_t, std::string>;

// Only async-signal-safe calls from here to the exec: the child of a threaded program.
[[noreturn]] void run_child(const ForkPlan& plan, int report, pid_t parent) {
  auto fail = [report](int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  if (plan.death_signal != 0 && ::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail(errno);
  // The parent ended before the request took effect: no signal will come, so go now.
  if (::getppid() != parent) ::_exit(127);
  if (plan.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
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
  // a library opened without close-on-exec. The report pipe closes itself at the exec.
  if ((report > 3 && ::close_range(3, static_cast<unsigned>(report) - 1, 0) != 0) ||
      ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0) != 0)
    fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);
}

// Runs on the spawner thread.
Outcome fork_exec(const ForkPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan, report[1], parent);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(std::string(std::strerror(fork_error)));
  }
  // End of file: the exec closed the pipe. An error number: the child failed before it.
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(std::string(std::strerror(error)));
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
    auto thread = threads::spawn_thread("process-spawner", [&s] { serve(s); });
    if (!thread) return std::unexpected(thread.error());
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
  return std::unexpected(std::string(std::strerror(ENOENT)));
}

}  // namespace process::detail
