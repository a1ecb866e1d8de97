/*
 * Hands a path to the shell's opener to be revealed: a NUL byte is refused at once, while a later
 * failure reaches only the log.
 */
#include "files/file_manager.hpp"

#include "base/logging.hpp"
#include "files/file_ops.hpp"
#include "shell/opener.hpp"

namespace files::file_manager {

std::expected<void, std::string> reveal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(NUL_IN_PATH));
  shell::opener::reveal(std::string(path), [](std::expected<void, std::string> shown) {
    if (!shown) logging::get("files")->warn("The folder of the item could not be opened: {}", shown.error());
  });
  return {};
}

}  // namespace files::file_manager
