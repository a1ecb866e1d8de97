// The processes of a process group and of everything its members started, however they left
// the group (a worker in a session of its own included), for ending them all. Each process is
// held by a pidfd from the moment it is found, and taken only when, with the descriptor held,
// it is still a member of the group (whose id its members or its leader keep from reuse) or the
// child of a process already held that has not been reaped: a process id that was reused is
// never signalled. What a process started and left before it was found (its parent ended
// first) is not found. libc only: the group sentinel is built with it.
#pragma once

#include <sys/types.h>

namespace node {

class ProcessTree {
 public:
  // The tree of process group `group`; the calling process is never taken.
  explicit ProcessTree(pid_t group);
  ~ProcessTree();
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
    pid_t pid;
    int fd;
  };
  bool scan(bool freeze);
  void wait_until_stopped() const;
  int index_of(pid_t pid) const;

  pid_t group_;
  int count_ = 0;
  Held held_[MAX_PROCESSES];
};

}  // namespace node
