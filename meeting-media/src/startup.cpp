/*
 * Puts diagnostic lines on standard error one whole line at a time: a lock shared by the process
 * keeps lines from different threads from mixing.
 */
#include "startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace startup {

namespace {
std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void diagnostic(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::lock_guard guard(stderr_lock());
  const char* p = out.data();
  std::size_t left = out.size();
  // A write may take only part of the line, so the loop sends the remainder; any error but EINTR
  // drops it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void stage(std::string_view name) { diagnostic("native_startup_stage {}", name); }

int report_failure(const mm::Error& error) {
  diagnostic("Meeting media worker: {}", error.full());
  return 1;
}

}  // namespace startup
