// sys::write_all: the one way the shell, the desktop program and its helpers write a whole
// buffer to a descriptor. A write may take only part of what it is given (a pipe, a signal) or
// be interrupted before it takes anything; this repeats until every byte is written.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>

namespace sys {

// Writes every byte of `data` to `fd`, again after an interrupted or partial write. Error: the
// errno value of the write that failed; a write that takes nothing is EIO, so a descriptor that
// accepts no more cannot hold the caller forever.
inline std::expected<void, int> write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace sys
