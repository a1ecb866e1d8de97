#include "node/process_tree.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <time.h>
#include <unistd.h>

namespace node {

namespace {

// A search ends after this many passes over /proc even when processes keep appearing.
constexpr int MAX_TREE_PASSES = 64;
// How long a frozen search waits for the processes it stopped to stand still, in 5 ms steps.
constexpr int STOP_WAIT_STEPS = 400;

struct TreeStat {
  char state;
  pid_t parent;
  pid_t group;
};

// The state, parent and process group of `pid` from /proc; false when it is gone.
bool read_tree_stat(pid_t pid, TreeStat* out) {
  char path[40];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command name may hold anything, parentheses included: the fields follow the last one.
  const char* end_of_name = strrchr(text, ')');
  int parent = 0, group = 0;
  if (end_of_name == nullptr || sscanf(end_of_name + 1, " %c %d %d", &out->state, &parent, &group) != 3)
    return false;
  out->parent = parent;
  out->group = group;
  return true;
}

// Whether the process a pidfd holds has ended (its descriptor reads as ready then).
bool has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

}  // namespace

ProcessTree::ProcessTree(pid_t group) : group_(group) {}

ProcessTree::~ProcessTree() {
  for (int i = 0; i < count_; ++i) close(held_[i].fd);
}

int ProcessTree::index_of(pid_t pid) const {
  for (int i = 0; i < count_; ++i)
    if (held_[i].pid == pid) return i;
  return -1;
}

bool ProcessTree::scan(bool freeze) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = getpid();
  bool found = false;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long number = strtol(entry->d_name, &end, 10);
    if (number <= 0 || *end != '\0' || count_ == MAX_PROCESSES) continue;
    const auto pid = static_cast<pid_t>(number);
    TreeStat seen{};
    if (pid == self || index_of(pid) >= 0 || !read_tree_stat(pid, &seen)) continue;
    if (seen.group != group_ && index_of(seen.parent) < 0) continue;
    const int fd = pidfd_open(pid, 0);
    if (fd < 0) continue;
    // Judged again with the process held: the descriptor names the process that holds the id
    // now. A parent held and not yet reaped cannot have given its id to another process, so a
    // child of that id is the held parent's child.
    TreeStat now{};
    bool ours = false;
    if (read_tree_stat(pid, &now)) {
      const int parent = index_of(now.parent);
      ours = now.group == group_ || (parent >= 0 && pidfd_send_signal(held_[parent].fd, 0, nullptr, 0) == 0);
    }
    if (!ours) {
      close(fd);
      continue;
    }
    held_[count_++] = {pid, fd};
    if (freeze) (void)pidfd_send_signal(fd, SIGSTOP, nullptr, 0);
    found = true;
  }
  closedir(proc);
  return found;
}

void ProcessTree::wait_until_stopped() const {
  const timespec step{0, 5'000'000};
  for (int i = 0; i < STOP_WAIT_STEPS; ++i) {
    bool still = true;
    for (int k = 0; k < count_ && still; ++k) {
      TreeStat now{};
      if (has_ended(held_[k].fd) || !read_tree_stat(held_[k].pid, &now)) continue;
      still = now.state == 'T' || now.state == 't' || now.state == 'Z' || now.state == 'X';
    }
    if (still) return;
    nanosleep(&step, nullptr);
  }
}

void ProcessTree::collect(bool freeze) {
  for (int pass = 0; pass < MAX_TREE_PASSES; ++pass) {
    const bool found = scan(freeze);
    if (freeze) wait_until_stopped();
    if (!found) return;
  }
}

void ProcessTree::signal(int signal) {
  for (int i = 0; i < count_; ++i) (void)pidfd_send_signal(held_[i].fd, signal, nullptr, 0);
}

}  // namespace node
