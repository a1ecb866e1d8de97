// The processes of a process group and of everything its members started, however they left
// the group (a worker in a session of its own included), for ending them all. Each process is
// held by a pidfd from the moment it is found, and taken only when, with the descriptor held,
// it is still a member of the group (whose id its members or its leader keep from reuse), the
// child of a process already held that has not been reaped, or a process of this user whose
// environment carries the tree's mark: a process id that was reused is never signalled. The mark
// is an entry the server's environment is given ("NAME=token", a token of its launch), which
// what the server starts inherits: it finds what forked twice and left the session, whose
// parent is gone, wherever it was re-parented. What a process started and left before it was
// found without the mark (its parent ended first, and it was started with an environment of
// its own) is not found. libc only: the group sentinel is built with it.
#pragma once

#include <sys/types.h>

#include "common/unique_fd.hpp"

namespace node {

// The name of the environment entry that marks the server's tree. Its token is
// "<process id of the program that launched the server>-<128 random bits in hex>".
inline constexpr const char* SERVER_TREE_MARK_NAME = "TOVRANE_SERVER_TREE";

// Takes the mark out of this process's environment, also out of the copy the system shows of it
// (/proc/<pid>/environ, which the stops read): a program started from inside another run's
// server tree (the server opening a link) is no part of that tree, and no stop of it may end
// this one. Call at entry, before any thread or child exists.
void forget_inherited_tree_mark();

class ProcessTree {
 public:
  // The tree of process group `group` (none when 0: only the marked processes and what they
  // started) and of the processes whose environment holds the entry `mark` (none when null or
  // empty); the calling process is never taken. `mark` must outlive the tree.
  explicit ProcessTree(pid_t group, const char* mark = nullptr);
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Takes the group's members and their descendants that run now. With `freeze`, each is stopped
  // (SIGSTOP) as it is taken and the search goes on until all of them stand still and nothing new
  // is found, so that none can start another process unseen.
  void collect(bool freeze);
  // Sends `signal` to every process taken (one that ended meanwhile is not reached).
  void signal(int signal);
  int size() const { return count_; }

 private:
  static constexpr int MAX_PROCESSES = 4096;
  struct Held {
    pid_t pid = 0;
    sys::UniqueFd fd;
  };
  bool scan(bool freeze);
  void wait_until_stopped() const;
  int index_of(pid_t pid) const;
  bool is_marked(pid_t pid) const;

  pid_t group_;
  const char* mark_;
  int count_ = 0;
  Held held_[MAX_PROCESSES];
};

}  // namespace node
