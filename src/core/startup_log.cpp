/*
 * Prepares the log file's place on disk and decides where a child's standard output goes.
 * Installing fills a mutex-guarded, write-once slot with "no path"; child_stdout reads that slot
 * and falls back to inheritance when it is unset, holds no path or names a file that cannot be
 * opened.
 */
#include "core/startup_log.hpp"

#include <fcntl.h>

#include <mutex>
#include <system_error>

namespace startup_log {

namespace fs = std::filesystem;

namespace {
std::mutex SLOT_MUTEX;
bool SLOT_SET = false;
std::optional<fs::path> SLOT_VALUE;
}  // namespace

ActiveLogSlot ACTIVE_LOG;

bool ActiveLogSlot::set_once(std::optional<fs::path> value) {
  std::lock_guard lock(SLOT_MUTEX);
  if (SLOT_SET) return false;
  SLOT_SET = true;
  SLOT_VALUE = std::move(value);
  return true;
}

// The outer optional tells whether the slot was set, the inner one whether a path was recorded.
std::optional<std::optional<fs::path>> ActiveLogSlot::get() const {
  std::lock_guard lock(SLOT_MUTEX);
  if (!SLOT_SET) return std::nullopt;
  return SLOT_VALUE;
}

fs::path install(const fs::path& data_dir) {
  fs::path log_path = data_dir / "logs" / "startup.log";
  std::error_code ec;
  fs::create_directories(log_path.parent_path(), ec);  // errors are ignored
  ec.clear();
  // A missing log leaves ec set, so a first start skips the rotation.
  auto size = fs::file_size(log_path, ec);
  if (!ec && size > ROTATE_ABOVE_BYTES) {
    fs::path rotated = log_path;
    rotated += ".1";
    fs::remove(rotated, ec);
    fs::rename(log_path, rotated, ec);
  }
  // Children never append to the start-up log: it is only created, rotated and named.
  ACTIVE_LOG.set_once(std::nullopt);
  return log_path;
}

ChildStdout child_stdout() {
  auto slot = ACTIVE_LOG.get();
  if (!slot || !*slot) return ChildStdout();
  sys::UniqueFd fd(::open((*slot)->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return ChildStdout();
  return ChildStdout(std::move(fd));
}

}  // namespace startup_log
