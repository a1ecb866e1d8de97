// The start-up log: "startup.log" in the data folder's "logs" folder, rotated once to
// "startup.log.1" when larger than 5 MiB, and the standard output handed to child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/unique_fd.hpp"

namespace startup_log {

// A log larger than this is rotated; one of exactly this size stays.
inline constexpr std::uintmax_t ROTATE_ABOVE_BYTES = 5'242'880;

// Set once: the log child processes may append to (none: children inherit our stdout).
class ActiveLogSlot {
 public:
  // Sets the slot if it is not set yet; returns false when it was already set.
  bool set_once(std::optional<std::filesystem::path> value);
  // None when not set yet; otherwise the recorded value.
  std::optional<std::optional<std::filesystem::path>> get() const;
};
extern ActiveLogSlot ACTIVE_LOG;

// Prepares data_dir/logs/startup.log (folder created, rotated when too large) and returns its
// path. Never fails: file system errors are ignored.
std::filesystem::path install(const std::filesystem::path& data_dir);

// Standard output for a child process: an open descriptor on the active log (append), or
// inheritance of the program's own standard output.
class ChildStdout {
 public:
  ChildStdout() = default;
  explicit ChildStdout(sys::UniqueFd fd) : fd_(std::move(fd)) {}

  bool inherit() const { return !fd_; }
  // The descriptor to place on the child's fd 1 (-1: inherit).
  int fd() const { return fd_.get(); }

 private:
  sys::UniqueFd fd_;
};
ChildStdout child_stdout();

}  // namespace startup_log
