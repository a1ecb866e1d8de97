// The guard between page calls and the file systems they reach. A file system can stop answering
// at any step (a dead network share, a FUSE server that hangs): an opening, a read, a lookup, a
// write, a folder listing. A thread that makes such a call may never come back, so each blocking
// step runs inside a step of this guard, which counts the steps under way on each file system:
// - once one step on a file system has waited FILE_SYSTEM_SILENCE, the file system is taken as
//   not answering, and every later step on it is refused at once (FILE_SYSTEM_SILENT) until
//   that step returns;
// - at most MAX_STEPS_PER_FILE_SYSTEM steps run on one file system at a time; a further one waits
//   for a free place, and is refused when the file system stops answering meanwhile.
// So a file system that stops answering holds at most MAX_STEPS_PER_FILE_SYSTEM threads, and the
// calls on the others never wait behind it. The file system of a path is found in the mount
// table, never by asking the file system itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "shell/page_limits.hpp"

namespace shell::detail {

// The reason a step is refused, for the operation's own text ("failed to read {}: {}").
inline constexpr const char* FILE_SYSTEM_SILENT = "its file system does not answer";
inline constexpr std::size_t MAX_STEPS_PER_FILE_SYSTEM = 2;
// Half the time a heavy call holds its window's next one: when the call steps aside, the
// window's next call on that file system is refused, not held as well.
inline constexpr std::chrono::milliseconds FILE_SYSTEM_SILENCE = HEAVY_TASK_STALL / 2;

// The device of the mount that `path` (absolute) lies on, as the mount table has it: the last
// mount of the longest mount point that contains the path lexically.
dev_t file_system_of(const std::filesystem::path& path);

// Whether no step on `device` has waited FILE_SYSTEM_SILENCE.
bool file_system_answers(dev_t device);

// One step under way on a file system; leaving it (its end) frees its place.
class FileSystemStep {
 public:
  FileSystemStep(FileSystemStep&& other) noexcept;
  FileSystemStep& operator=(FileSystemStep&&) = delete;
  ~FileSystemStep();

 private:
  friend std::expected<FileSystemStep, std::string> enter_file_system(dev_t device);
  explicit FileSystemStep(dev_t device, std::chrono::steady_clock::time_point started)
      : device_(device), started_(started) {}
  dev_t device_;
  std::chrono::steady_clock::time_point started_;
  bool live_ = true;
};

// Enters a step on `device`, or FILE_SYSTEM_SILENT. Waits at most FILE_SYSTEM_SILENCE.
std::expected<FileSystemStep, std::string> enter_file_system(dev_t device);

// The same for the file system of `path` (absolute).
std::expected<FileSystemStep, std::string> enter_file_system(const std::filesystem::path& path);

}  // namespace shell::detail
