#include "base/std_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/unique_fd.hpp"

namespace std_fds {

namespace {

std::unexpected<std::string> failure(int err) {
  return std::unexpected("Cannot hold the standard descriptors: " +
                         std::error_code(err, std::generic_category()).message());
}

}  // namespace

std::expected<void, std::string> reserve() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Not close-on-exec: like any standard stream, it is what a child inherits.
    int taken;
    do {
      taken = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    } while (taken < 0 && errno == EINTR);
    if (taken < 0) return failure(errno);
    // The lower numbers are all open by now, so this is `fd`; dup2 keeps it so regardless.
    if (taken != fd) {
      sys::UniqueFd spare(taken);
      if (::dup2(spare.get(), fd) < 0) return failure(errno);
    }
  }
  return {};
}

}  // namespace std_fds
