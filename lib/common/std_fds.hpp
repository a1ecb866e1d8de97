// Standard input, output and error are held before a program opens anything. A parent may start
// the program (or the meeting helper) with one of them closed; the next file opened would then
// take that number and receive whatever was meant for the stream (log lines into a private file,
// status lines into the helper's archive lock). A closed one is taken by /dev/null opened
// read-only: reads see end of input and writes fail as they did on the closed descriptor, so a
// closed output is still handled as closed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "common/unique_fd.hpp"

namespace std_fds {

// Call first thing in main, while the process has a single thread. Error: the errno value, for
// each program to word in its own way.
inline std::expected<void, int> reserve() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Not close-on-exec: like any standard stream, it is what a child inherits.
    sys::UniqueFd taken;
    do {
      taken.reset(::open("/dev/null", O_RDONLY | O_NOCTTY));
    } while (!taken && errno == EINTR);
    if (!taken) return std::unexpected(errno);
    // The lower numbers are all open by now, so this is `fd`; dup2 keeps it so regardless.
    if (taken.get() == fd) {
      taken.release();
    } else if (::dup2(taken.get(), fd) < 0) {
      return std::unexpected(errno);
    }
  }
  return {};
}

}  // namespace std_fds
