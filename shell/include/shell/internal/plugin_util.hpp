// For the shell's own modules, not its users: reading and replacing the plug-ins' small per-user
// files safely (the file operations read with the same reader), and the one console line for
// their warnings.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "shell/internal/core.hpp"
#include "common/unique_fd.hpp"

namespace shell::plugins {

// Why a small file was not read.
struct ReadFailure {
  bool missing = false;  // nothing there (or a parent is not a folder): nothing to warn about
  std::string message;   // what was wrong, for a warning
};

// The content of the regular file at `path`, at most `cap` bytes. A link at the last
// component is not followed, and a FIFO or device is refused without being waited on, so a
// planted file can neither stall the caller nor make it read without end.
std::expected<std::string, ReadFailure> read_small_file(const std::string& path, std::size_t cap);
// The same in two steps: the opening, then the reading of what `open_small_file` opened.
std::expected<sys::UniqueFd, ReadFailure> open_small_file(const std::string& path);
std::expected<std::string, ReadFailure> read_small_file(const sys::UniqueFd& fd, std::size_t cap);

// Writes `content` to `path` with the given mode: a new temporary file in the same folder
// (never an existing one, so nothing planted under the temporary name is written through),
// synced, renamed over `path`, then the folder synced.
std::expected<void, std::string> replace_file(const std::string& path, const std::string& content, int mode);

// A path or text as shown in console lines: in double quotes, inner quotes and control
// characters escaped, invalid UTF-8 replaced.
std::string quoted(const std::string& text);

// One warning line on standard error: "⚠️  <message>".
void warn(const std::string& message);

}  // namespace shell::plugins
