// sys::own_executable(): the running program's executable path, read from /proc/self/exe at the
// first call and kept for the life of the process. Programs make that call first thing in
// `main`: once an update has replaced the install folder, /proc/self/exe names the removed file,
// while the path read at start names where the new version now is. The reason when it cannot be
// read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace sys {

inline const std::expected<std::filesystem::path, std::string>& own_executable() {
  static const auto path = []() -> std::expected<std::filesystem::path, std::string> {
    std::error_code ec;
    auto read = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return read;
  }();
  return path;
}

}  // namespace sys
