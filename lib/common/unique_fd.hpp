// sys::UniqueFd: owns one file descriptor and closes it when it goes. The one owner of
// descriptors in the shell, the desktop program and its helpers: a descriptor is closed here and
// nowhere else, and one that must outlive its owner (a standard stream put in place) leaves
// through `release`.
#pragma once

#include <unistd.h>

#include <utility>

namespace sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor now, for callers that must know whether the close failed (a write
  // may only report its failure there); errno tells why.
  int close() noexcept { return ::close(release()); }

  // Closes the descriptor held (if any) and holds `fd` instead. A failed close is not reported,
  // and never retried after EINTR: on Linux the descriptor is released even then, and a retry
  // could close one that another thread has just been given.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace sys
