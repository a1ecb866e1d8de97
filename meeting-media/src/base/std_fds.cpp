#include "base/std_fds.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace std_fds {

mm::Result<void> reserve() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Not close-on-exec: like any standard stream, it is what a child inherits.
    sys::UniqueFd taken;
    do {
      taken.reset(::open("/dev/null", O_RDONLY | O_NOCTTY));
    } while (!taken && errno == EINTR);
    if (!taken) return mm::fail(mm::Error::from_errno(errno).context("Cannot hold the standard descriptors"));
    // The lower numbers are all open by now, so this is `fd`; dup2 keeps it so regardless.
    if (taken.get() == fd) {
      taken.release();
    } else if (::dup2(taken.get(), fd) < 0) {
      return mm::fail(mm::Error::from_errno(errno).context("Cannot hold the standard descriptors"));
    }
  }
  return {};
}

}  // namespace std_fds
