#include "plugin_util.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace shell::plugins {

std::expected<void, std::string> replace_file(const std::string& path, const std::string& content, int mode) {
  const std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", temporary, std::strerror(errno)));
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      close(fd);
      unlink(temporary.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", temporary, std::strerror(saved)));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  fsync(fd);
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", path, std::strerror(saved)));
  }
  return {};
}

}  // namespace shell::plugins
