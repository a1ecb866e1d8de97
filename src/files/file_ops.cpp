/*
 * Carries out file operations on paths named by the page and returns their failures as text. The
 * functions share one pattern: c_path refuses a NUL byte, a system call or helper does the work,
 * and prefixed puts the failed operation's name before the error. TRY leaves the enclosing
 * function on failure, so the work often sits in a lambda called on the spot, whose result then
 * passes through prefixed. Both read functions go through read_all and so share its limit and its
 * refusal of special files.
 */
#include "files/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/private_files.hpp"
#include "common/utf8.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace files {
namespace {

namespace fs = std::filesystem;

std::string system_error(int err) {
  return sys::errno_message(err);
}

// A NUL byte would end the C string early, and the call would act on a shorter path than the one
// named.
std::expected<std::string, std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(NUL_IN_PATH));
  return std::string(path);
}

std::string too_large() {
  // Shifting by 20 turns bytes into whole MiB: a limit of 52428800 would read as 50.
  return fmt::format("file larger than {} MiB", READ_LIMIT >> 20);
}

// The whole regular file the page named, links followed (the page chose the path). Neither a
// FIFO without a writer nor a device holds the caller: they are refused before anything is read.
std::expected<std::string, std::string> read_all(std::string_view page_path) {
  const std::string path = TRY(c_path(page_path));
  struct stat st {};
  auto fd = private_files::open_regular_file(path, st, private_files::Links::Follow);
  if (!fd) return std::unexpected(std::move(fd.error().message));
  auto data = private_files::read_regular_file(fd->get(), st, READ_LIMIT);
  if (data) return std::move(*data);
  if (data.error().stage == private_files::ReadError::Stage::TooLarge) return std::unexpected(too_large());
  return std::unexpected(std::move(data.error().message));
}

std::expected<void, std::string> create_folders(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists leaves ec clear, so repeating the call succeeds.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// A success passes through unchanged; a failure "x" under the prefix "Failed to read file" becomes
// "Failed to read file: x".
template <class T>
std::expected<T, std::string> prefixed(std::string_view prefix, std::expected<T, std::string> result) {
  if (!result) return std::unexpected(fmt::format("{}: {}", prefix, result.error()));
  return result;
}

}  // namespace

std::expected<void, std::string> mkdir_custom(std::string_view dir_path) {
  return prefixed<void>("Failed to create directory", [&]() -> std::expected<void, std::string> {
    return create_folders(TRY(c_path(dir_path)));
  }());
}

std::expected<std::string, std::string> home_dir_custom() {
  const char* home = std::getenv("HOME");
  // A value that is not valid UTF-8 is reported just like a missing one.
  if (home == nullptr || !utf8::is_valid(home))
    return std::unexpected(std::string("HOME environment variable not set"));
  return std::string(home);
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_custom(std::string_view path) {
  const auto data = TRY(prefixed("Failed to read file", read_all(path)));
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::expected<FileStat, std::string> file_stat_custom(std::string_view page_path) {
  return prefixed<FileStat>("Failed to stat file", [&]() -> std::expected<FileStat, std::string> {
    const std::string path = TRY(c_path(page_path));
    struct stat st {};
    // Links are followed: a link is described by its target, and a dangling one is an error.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
    // Both flags are false for anything else, such as a FIFO or a device.
    return FileStat{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }());
}

bool file_exists_custom(std::string_view page_path) {
  auto path = c_path(page_path);
  struct stat st {};
  // False covers every failure, not only a missing file: a NUL byte, a dangling link or a parent
  // folder that may not be searched.
  return path && ::stat(path->c_str(), &st) == 0;
}

std::expected<void, std::string> remove_file_custom(std::string_view file_path) {
  return prefixed<void>("Failed to remove file", [&]() -> std::expected<void, std::string> {
    const std::string path = TRY(c_path(file_path));
    // unlink removes a link itself, not its target, and fails on a folder.
    if (::unlink(path.c_str()) != 0) return std::unexpected(system_error(errno));
    return {};
  }());
}

std::expected<std::string, std::string> read_text_file_custom(std::string_view file_path) {
  return prefixed<std::string>("Failed to read file", [&]() -> std::expected<std::string, std::string> {
    std::string text = TRY(read_all(file_path));
    if (!utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
  }());
}

std::expected<void, std::string> write_text_file_custom(std::string_view file_path,
                                                        std::string_view content) {
  auto path = c_path(file_path);
  if (!path) return std::unexpected(fmt::format("Failed to write file: {}", path.error()));
  const fs::path parent = fs::path(*path).parent_path();
  // For "a/b.txt" the parent is "a"; for "b.txt" it is empty and there is nothing to create. This
  // step stands outside the lambda below so that its error carries only its own prefix.
  if (!parent.empty()) TRY(prefixed<void>("Failed to create directory", create_folders(parent)));

  return prefixed<void>("Failed to write file", [&]() -> std::expected<void, std::string> {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the caller.
    sys::UniqueFd fd(
        ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (!fd) return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    // Opening a device, or a FIFO that has a reader, can succeed, so the kind is checked on the
    // open descriptor before any byte is written.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (auto written = sys::write_all(fd.get(), content); !written)
      return std::unexpected(system_error(written.error()));
    // Some file systems report a failed write only at close, so the file is closed here, where the
    // result can still be returned, and not left to the destructor.
    if (fd.close() != 0) return std::unexpected(system_error(errno));
    return {};
  }());
}

}  // namespace files
