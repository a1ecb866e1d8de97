#include "base/unique_fd.hpp"

#include <unistd.h>

namespace mm {

void UniqueFd::reset(int fd) noexcept {
  // Never retried after EINTR: on Linux the descriptor is released even then, and a retry
  // could close one that another thread has just been given.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace mm
