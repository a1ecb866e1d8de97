/*
 * Writes bytes to standard output unchanged, reporting failure to the caller, and whole lines to
 * standard error.
 */
#include "base/console.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/fd_io.hpp"

namespace console {

mm::Result<void> write_output(std::string_view bytes) {
  return mm::write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

void diagnostic(std::string_view line) {
  static std::mutex stderr_lock;
  // Text and newline go out from one buffer under a lock shared by all callers, so lines from
  // different threads do not mix.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::lock_guard guard(stderr_lock);
  (void)mm::write_all(STDERR_FILENO, out.data(), out.size());  // a failed write is ignored
}

int report_failure(const mm::Error& error) {
  diagnostic("Meeting media worker: {}", error.full());
  return 1;
}

}  // namespace console
