#include "base/startup.hpp"

#include "base/fd_io.hpp"

#include <unistd.h>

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
  (void)mm::write_all(STDERR_FILENO, out.data(), out.size());  // a failed write is ignored
}

void stage(std::string_view name) { diagnostic("native_startup_stage {}", name); }

int report_failure(const mm::Error& error) {
  diagnostic("Meeting media worker: {}", error.full());
  return 1;
}

}  // namespace startup
