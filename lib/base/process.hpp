// The one way this program starts child processes: explicit argv and environment,
// close-on-exec for everything but the three standard streams, optional pipes, an optional
// new process group, and reaping of our own pids only (with the exit status cached). Each child
// is held by its pidfd from the start, so every wait for its end sleeps on that descriptor, and
// is ended one way (`Child::end`).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace process {

// Ignores SIGPIPE for the whole process (a child that closed its end of a pipe must give a
// write error, not end us). Idempotent; spawn() calls it too.
void ignore_sigpipe();

// An environment as an ordered list of NAME=VALUE entries. set() replaces a variable in
// place or appends it, so "inherit, then set these over it in this order" is kept.
class Environment {
 public:
  Environment() = default;
  static Environment inherit();  // a copy of this process's environment

  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return vars_; }
  std::vector<std::string> to_envp() const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

enum class Stdio { inherit, null, pipe, fd };

struct SpawnOptions {
  std::string program;             // a path, or a bare name looked up on our own PATH
  std::vector<std::string> args;   // argv[1..]; argv[0] is the program text
  std::optional<Environment> env;  // nullopt: this process's environment
  std::optional<std::string> cwd;
  Stdio in = Stdio::null;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  int in_fd = -1;  // with Stdio::fd (duplicated; the caller keeps its own descriptor)
  int out_fd = -1;
  int err_fd = -1;
  bool new_process_group = false;  // the child leads a group whose id is its pid
  // The child leads a session of its own (and so a group): what is meant to outlive this
  // program (a browser the user keeps) gets none of the signals a terminal sends to our group.
  bool new_session = false;
  // The child is killed (SIGKILL) when this program ends, however it ends; its own children
  // are not (signal its group for them).
  bool die_with_parent = false;
  // The signal that does it: SIGSTOP instead holds the child, with what it started still its
  // children, for a keeper that then ends them all (node/group_guard.hpp).
  int parent_death_signal = SIGKILL;
};

// How a child ended: the raw wait status.
struct ExitStatus {
  int raw = 0;
  // The status of an end that waitid reported.
  static ExitStatus of(const siginfo_t& info);
  bool exited() const;
  std::optional<int> code() const;    // the exit code of a normal exit
  std::optional<int> signal() const;  // the signal that ended it
  bool success() const { return code() == 0; }
  // "exit status: N" or "signal: N (SIGNAME)"
  std::string describe() const;
};

// How `Child::end` ends a child. Every signal goes to the child's process group (when it leads
// one; the group can outlive its leader) and to the child itself.
struct Ending {
  // SIGTERM first, then up to this long for the child to end before the SIGKILL; none: the
  // SIGKILL at once. A child that ends at the SIGTERM is not waited for any longer.
  std::optional<std::chrono::milliseconds> term_grace;
  // Whether the child is reaped after the SIGKILL; false leaves that to an owner that reaps it
  // on its own (a monitor thread) and answers at once.
  bool reap = true;
  // Given each signal just before the child and its group get it: for processes that must end
  // with the child but may have left its group (looked for afresh before the SIGKILL).
  std::function<void(int signal)> along;
};

// A started child. Movable, not copyable; the destructor closes the pipe ends it still
// holds but neither signals nor waits (a stopped owner reaps explicitly).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  // Takes over a child of this process that another starter (a library's) started and nobody has
  // reaped yet, so that it is waited for and ended like any other; `group_leader` when it leads
  // a process group of its own.
  static std::expected<Child, std::string> adopt(pid_t pid, bool group_leader = false);

  pid_t pid() const { return pid_; }
  // The pipe ends this process holds (-1 where there is no pipe).
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }

  // Polls without waiting: nullopt while it runs; the cached status once it ended.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits for the end (or returns the cached status).
  std::expected<ExitStatus, std::string> wait();
  // Waits at most `timeout` (asleep on the child's pidfd); nullopt when it still runs.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds timeout);
  // Ends the child the way `how` says: its exit status once reaped, nullopt when the reaping is
  // left to its owner; an error when the child could not be killed (a child reaped already
  // cannot) or reaped.
  std::expected<std::optional<ExitStatus>, std::string> end(const Ending& how);
  // Turns readable once the child has ended (its pidfd), for a poll that waits on more than the
  // child; -1 for a child that was never started.
  int exit_fd() const { return exit_.get(); }
  // Sends a signal to the child itself (never after it was reaped).
  std::expected<void, std::string> kill(int sig);
  // Sends a signal to the child's process group (when it leads one), and only while the child is
  // held unreaped: after that its pid, the group's id, may name a stranger's group.
  std::expected<void, std::string> kill_group(int sig);

  // Writes all of `data` to the child's standard input; false with the error text.
  std::expected<void, std::string> write_stdin(std::string_view data);
  void close_stdin();
  void close_pipes();
  // Hands the pipe ends over to another owner (a reader or writer thread); empty where there
  // is no pipe or it was taken already.
  sys::UniqueFd take_stdin() { return std::move(in_); }
  sys::UniqueFd take_stdout() { return std::move(out_); }
  sys::UniqueFd take_stderr() { return std::move(err_); }

 private:
  friend std::expected<Child, std::string> spawn(const SpawnOptions&);
  // Whether the child has not been reaped yet (by us or by anyone).
  bool unreaped() const;
  // Reaps the child when it has ended (waiting for that when `block`): its status, or nullopt
  // while it runs.
  std::expected<std::optional<ExitStatus>, std::string> reap(bool block);
  pid_t pid_ = -1;
  sys::UniqueFd exit_;
  sys::UniqueFd in_, out_, err_;
  bool group_leader_ = false;
  std::optional<ExitStatus> status_;
};

// Starts a child. Failures (program missing, fork failure) come back as the system error text.
std::expected<Child, std::string> spawn(const SpawnOptions& options);

// Reaches a child that others hold too (in a slot behind a lock): runs `with` on it and answers
// true, or answers false when that very child is no longer there (taken or replaced).
using ReachChild = std::function<bool(const std::function<void(Child&)>& with)>;
// Ends a child the way `how` says, reaching it afresh for each signal, so a caller that finds
// the child under a lock holds that lock only while it signals, never during the grace period.
// A child that is gone by the SIGKILL gets nothing more; nullopt unless it was reaped here.
std::expected<std::optional<ExitStatus>, std::string> end(const ReachChild& reach, const Ending& how);

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the child (and its group) was killed at the deadline
};

// Runs a child to its end with captured standard output and error, feeding `input` to its
// standard input (empty: end-of-file at once; a descriptor given with Stdio::fd is handed over
// instead). At `timeout` the child's whole process group is
// killed and the result is marked timed out. Always starts a new process group.
std::expected<RunResult, std::string> run(SpawnOptions options, std::chrono::milliseconds timeout,
                                          std::string_view input = {});

// Whether `name` is a process id that still exists (signal 0; EPERM counts as alive).
bool pid_alive(pid_t pid);

// A descriptor that turns readable once the child `pid` ends (its pidfd), for sleeping on the
// child's end instead of looking at it again and again. Open it while the child is not reaped
// yet, so the pid is still the child's; empty where the kernel offers no pidfds.
sys::UniqueFd exit_descriptor(pid_t pid);

}  // namespace process
