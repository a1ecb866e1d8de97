#include "node/process_tree.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <time.h>
#include <unistd.h>

#include <utility>

#include "base/dir_stream.hpp"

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
  const sys::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[1024];
  const ssize_t n = read(fd.get(), text, sizeof text - 1);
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

// Whether the environment of `pid`, a process of this user, holds the entry `mark` whole. The
// entries are separated by NUL bytes and read in pieces, each searched with the end of the one
// before it.
bool environment_holds(pid_t pid, const char* mark) {
  char path[40];
  snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  struct stat owner {};
  if (stat(path, &owner) != 0 || owner.st_uid != geteuid()) return false;
  // NUL, the entry, NUL: the block is read as if a NUL came before its first entry.
  char wanted[256];
  const size_t mark_length = strlen(mark);
  if (mark_length == 0 || mark_length + 2 > sizeof wanted) return false;
  wanted[0] = '\0';
  memcpy(wanted + 1, mark, mark_length);
  wanted[mark_length + 1] = '\0';
  const size_t wanted_length = mark_length + 2;

  snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const sys::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[4096 + sizeof wanted];
  size_t kept = 1;
  text[0] = '\0';
  for (;;) {
    const ssize_t n = read(fd.get(), text + kept, sizeof text - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const size_t filled = kept + static_cast<size_t>(n);
    if (memmem(text, filled, wanted, wanted_length) != nullptr) return true;
    kept = filled < wanted_length ? filled : wanted_length - 1;
    memmove(text, text + filled - kept, kept);
  }
}

}  // namespace

void forget_inherited_tree_mark() {
  const size_t name_length = strlen(SERVER_TREE_MARK_NAME);
  char* inherited[8];
  int found = 0;
  for (char** entry = environ; *entry != nullptr && found < 8; ++entry)
    if (strncmp(*entry, SERVER_TREE_MARK_NAME, name_length) == 0 && (*entry)[name_length] == '=')
      inherited[found++] = *entry;
  if (found == 0) return;
  unsetenv(SERVER_TREE_MARK_NAME);
  // The system shows the environment the process started with, where the entries still lie.
  for (int i = 0; i < found; ++i) memset(inherited[i], 0, strlen(inherited[i]));
}

ProcessTree::ProcessTree(pid_t group, const char* mark)
    : group_(group), mark_(mark != nullptr && *mark != '\0' ? mark : nullptr) {}

bool ProcessTree::is_marked(pid_t pid) const {
  return mark_ != nullptr && environment_holds(pid, mark_);
}

int ProcessTree::index_of(pid_t pid) const {
  for (int i = 0; i < count_; ++i)
    if (held_[i].pid == pid) return i;
  return -1;
}

bool ProcessTree::scan(bool freeze) {
  const dir_stream::UniqueDir proc = dir_stream::open("/proc");
  if (!proc) return false;
  const pid_t self = getpid();
  bool found = false;
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long number = strtol(entry->d_name, &end, 10);
    if (number <= 0 || *end != '\0' || count_ == MAX_PROCESSES) continue;
    const auto pid = static_cast<pid_t>(number);
    TreeStat seen{};
    if (pid == self || index_of(pid) >= 0 || !read_tree_stat(pid, &seen)) continue;
    const bool member = group_ > 0 && seen.group == group_;
    if (!member && index_of(seen.parent) < 0 && !is_marked(pid)) continue;
    sys::UniqueFd fd(pidfd_open(pid, 0));
    if (!fd) continue;
    // Judged again with the process held: the descriptor names the process that holds the id
    // now. A parent held and not yet reaped cannot have given its id to another process, so a
    // child of that id is the held parent's child. A mark read while the held process is still
    // there afterwards was read from that process.
    TreeStat now{};
    bool ours = false;
    if (read_tree_stat(pid, &now)) {
      const int parent = index_of(now.parent);
      ours = (group_ > 0 && now.group == group_) ||
             (parent >= 0 && pidfd_send_signal(held_[parent].fd.get(), 0, nullptr, 0) == 0) ||
             (is_marked(pid) && pidfd_send_signal(fd.get(), 0, nullptr, 0) == 0);
    }
    if (!ours) continue;
    if (freeze) (void)pidfd_send_signal(fd.get(), SIGSTOP, nullptr, 0);
    held_[count_++] = {pid, std::move(fd)};
    found = true;
  }
  return found;
}

void ProcessTree::wait_until_stopped() const {
  const timespec step{0, 5'000'000};
  for (int i = 0; i < STOP_WAIT_STEPS; ++i) {
    bool still = true;
    for (int k = 0; k < count_ && still; ++k) {
      TreeStat now{};
      if (has_ended(held_[k].fd.get()) || !read_tree_stat(held_[k].pid, &now)) continue;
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
  for (int i = 0; i < count_; ++i) (void)pidfd_send_signal(held_[i].fd.get(), signal, nullptr, 0);
}

}  // namespace node
