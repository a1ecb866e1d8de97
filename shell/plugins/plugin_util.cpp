/*
 * Reads small files under a size cap and replaces files whole, so a reader of the path meets
 * either the old content or the new. Reading by path opens first, then checks and reads the open
 * descriptor, so the checks hold for the very file that is read even if the path changes
 * meanwhile. Failures come back as values, and file errors carry the system's message. The last
 * two functions prepare and print text for messages.
 */
#include "shell/internal/plugin_util.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib/gstdio.h>

#include "base/errno_message.hpp"
#include "common/write_all.hpp"

namespace shell::plugins {

std::expected<std::string, ReadFailure> read_small_file(const std::string& path, std::size_t cap) {
  auto fd = open_small_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_small_file(*fd, cap);
}

// O_NOFOLLOW covers only the last part of the path; links among its parent folders are followed.
// The file type is checked later, on the descriptor.
std::expected<sys::UniqueFd, ReadFailure> open_small_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  sys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // ENOTDIR counts as missing too: a parent that is not a folder cannot hold the file.
    if (error == ENOENT || error == ENOTDIR)
      return std::unexpected(ReadFailure{true, sys::errno_message(error)});
    if (error == ELOOP) return std::unexpected(ReadFailure{false, "it is a symbolic link"});
    return std::unexpected(ReadFailure{false, sys::errno_message(error)});
  }
  return fd;
}

std::expected<std::string, ReadFailure> read_small_file(const sys::UniqueFd& fd, std::size_t cap) {
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return std::unexpected(ReadFailure{false, sys::errno_message()});
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure{false, "it is not a regular file"});
  const auto too_large = [&] {
    return std::unexpected(ReadFailure{false, fmt::format("it is larger than {} bytes", cap)});
  };
  if (static_cast<std::size_t>(info.st_size) > cap) return too_large();
  // The file may grow while it is read: the buffer grows with it up to one byte past the cap,
  // to notice.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  // With cap 10 and a file of 4 bytes that keeps growing, the buffer goes 5, 10, 11; the eleventh
  // byte ends the loop and the file is refused.
  while (filled < cap + 1) {
    if (filled == content.size()) content.resize(std::min(cap + 1, content.size() * 2));
    const ssize_t n = read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure{false, sys::errno_message()});
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > cap) return too_large();
  content.resize(filled);
  return content;
}

// The new file gets `mode` less the umask, not the old file's mode; a link at `path` is itself
// replaced.
std::expected<void, std::string> replace_file(const std::string& path, const std::string& content, int mode) {
  std::string temporary = path + ".XXXXXX";
  // Created with O_EXCL under a fresh name.
  sys::UniqueFd fd(g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(fmt::format("cannot write {}: {}", temporary, sys::errno_message()));
  const auto fail = [&](const char* what, int error) {
    unlink(temporary.c_str());
    return std::unexpected(fmt::format("cannot {} {}: {}", what, temporary, sys::errno_message(error)));
  };
  if (auto written = sys::write_all(fd.get(), content); !written) return fail("write", written.error());
  // Synced before the rename, or a crash could leave the new name on incomplete content.
  if (fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("close", errno);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", path, sys::errno_message(saved)));
  }
  // Syncing the folder makes the rename durable; "a" gives ".", "/a" gives "/", "/x/a" gives "/x".
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (sys::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    (void)fsync(dir.get());
  return {};
}

// Invalid UTF-8 is replaced, where the default handler would throw.
std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void warn(const std::string& message) {
  const std::string line = fmt::format("⚠️  {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace shell::plugins
