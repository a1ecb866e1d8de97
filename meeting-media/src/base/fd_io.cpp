/*
 * Repeats system calls that may move fewer bytes than asked or be interrupted by a signal. Both
 * readers share one loop and differ only in the call they hand to it.
 */
#include "base/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/write_all.hpp"

namespace mm {

Result<void> write_all(int fd, const void* data, std::size_t size) {
  if (auto written = sys::write_all(fd, std::string_view(static_cast<const char*>(data), size)); !written)
    return fail_errno(written.error());
  return {};
}

namespace {
// Repeats `read_at(buffer, size, done)` until `size` bytes came or the file ended.
template <class ReadAt>
Result<std::size_t> fill(void* data, std::size_t size, ReadAt read_at) {
  auto p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    // The third argument is the count read so far: a positioned read needs it, a plain read
    // ignores it.
    ssize_t n = read_at(p + got, size - got, got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // Zero means end of file, so a short count is a success.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}
}  // namespace

Result<std::size_t> read_full(int fd, void* data, std::size_t size) {
  return fill(data, size, [fd](char* p, std::size_t n, std::size_t) { return ::read(fd, p, n); });
}

Result<std::size_t> pread_full(int fd, void* data, std::size_t size, std::uint64_t offset) {
  return fill(data, size, [fd, offset](char* p, std::size_t n, std::size_t done) {
    // With offset 100 and 30 bytes done, the next read starts at 130.
    return ::pread(fd, p, n, static_cast<off_t>(offset + done));
  });
}

Result<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  return {};
}

}  // namespace mm
