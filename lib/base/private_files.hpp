// Private files and folders: folders 0700 and files 0600 from the moment they exist. Writes are
// durable replaces: a temporary file in the same folder (created 0600, O_EXCL|O_CLOEXEC),
// written, fsynced, renamed over the final name, then the folder fsynced. Reads never follow a
// link at the last component, never block on a FIFO and accept regular files only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/unique_fd.hpp"

namespace private_files {

// Creates `dir` (and missing parents) with mode 0700 from creation. An existing folder is left
// as it is; an existing entry that is not a folder is an error. Error: the system error text.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Like `create_private_dir`, and an existing folder that belongs to this user loses every group
// and other permission (a folder made by an older build, or by hand, with the usual 0755).
// Another user's folder is left as it is. A link to a folder is followed.
std::expected<void, std::string> secure_private_dir(const std::filesystem::path& dir);

// Where a durable replace failed, so callers can word their own messages
// ("Failed to write ...: {}" / "Failed to commit ...: {}").
struct WriteError {
  enum class Stage { Write, Commit };
  Stage stage;
  std::string message;  // the system error text
  int error = 0;        // the errno value behind it
};

// Durable replace of `path` with `contents`, the new file being 0600 from creation. The folder
// must exist. On failure the temporary file is removed and the old file stays.
std::expected<void, WriteError> write_private_file(const std::filesystem::path& path,
                                                   std::string_view contents);

// Reads a whole file without following a symbolic link at its last component ("is a symbolic
// link") and without blocking on a FIFO or device ("not a regular file"; a folder gives the
// system's text). `max_bytes` bounds the size (error "file too large"). Error: the system error
// text; a missing file gives std::errc::no_such_file_or_directory's text (see `is_not_found`).
// `stage` tells callers that word their own messages where the read stopped: the path could not
// be opened or examined (a link at it included: code ELOOP), it is no regular file, it is larger
// than allowed, or reading it failed.
struct ReadError {
  enum class Stage { Open, NotRegular, TooLarge, Read };
  std::error_code code;
  std::string message;
  Stage stage = Stage::Open;
};
std::expected<std::string, ReadError> read_file_nofollow(const std::filesystem::path& path,
                                                         std::size_t max_bytes = 64u << 20);

// The two halves of `read_file_nofollow`, for callers that judge the file's status themselves
// between them, on the one descriptor, or read it their own way: the descriptor of the regular
// file at `path` with its status in `st` (a link at the last component refused unless `links`
// is Follow, for paths a page names itself); and the whole content of such a file.
enum class Links { Refuse, Follow };
std::expected<sys::UniqueFd, ReadError> open_regular_file(const std::filesystem::path& path, struct stat& st,
                                                          Links links = Links::Refuse);
std::expected<std::string, ReadError> read_regular_file(int fd, const struct stat& st,
                                                        std::size_t max_bytes = 64u << 20);
bool is_not_found(const ReadError& error);

// A page-facing text file: none when there is no entry at `path` (or its folder cannot be
// searched); otherwise its whole content read as `read_file_nofollow` does, which must be UTF-8
// (U+0000 included, so any text a page saved reads back byte for byte). Error: the system error
// text, or "stream did not contain valid UTF-8".
std::expected<std::optional<std::string>, std::string> read_text_if_present(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The offset of the first byte that is not part of valid UTF-8 in `bytes`, or none when all of
// it is UTF-8. NUL is valid UTF-8 (U+0000), unlike for g_utf8_validate.
std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes);

}  // namespace private_files
