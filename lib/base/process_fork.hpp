// Children that must not outlive this program, however it ends (SIGKILL included): each is
// started (cloned, then exec) by one spawner thread that lives as long as the program, and asks
// the kernel, before its exec, for a signal when its parent goes (PR_SET_PDEATHSIG). The kernel sends that
// signal when the *thread* that forked ends, so no short-lived thread may fork such a child;
// and a parent that ended before the request took effect is noticed by the child itself.
// Internal to process::spawn.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace process::detail {

// Everything the child needs, prepared beforehand: the child may only make async-signal-safe
// calls.
struct ForkPlan {
  const char* path = nullptr;  // the program, resolved to a path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // duplicated onto 0, 1, 2; -1 leaves ours
  const char* cwd = nullptr;    // nullptr: ours
  bool new_process_group = false;
  bool new_session = false;
  int death_signal = 0;
};

// Starts the child on the spawner thread: its pid, or the system error of the clone or of a
// step before the exec (the child is then reaped).
std::expected<pid_t, std::string> fork_exec_dying_with_us(const ForkPlan& plan);

// The program's path: `program` itself when it names a path, else the first executable of that
// name in the folders of our own PATH.
std::expected<std::string, std::string> resolve_program(const std::string& program);

}  // namespace process::detail
