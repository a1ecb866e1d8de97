/*
 * Creates owner-only folders, replaces files by writing a temporary one and renaming it into
 * place, and reads regular files under a size limit. The folder functions build on each other: the
 * securing one first creates what is missing, then tightens the mode. Reading runs as a chain in
 * which one step opens the file and fills in its status, the next uses that status and the same
 * descriptor to read, and the text reader adds a UTF-8 check on top. System failures travel back
 * as values made from errno, so errno has to be taken before another call can change it.
 */
#include "base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "base/errno_message.hpp"
#include "common/utf8.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace private_files {

namespace fs = std::filesystem;

namespace {

// For `notes.txt` this gives `.notes.txt.`, sixteen hex digits and `.tmp`. The generator is per
// thread, so concurrent writers need no lock.
std::string temp_name_for(const fs::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", path.filename().string(), rng());
}

}  // namespace

std::expected<void, std::string> create_private_dir(const fs::path& dir) {
  if (dir.empty()) return std::unexpected(sys::errno_message(ENOENT));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sys::errno_message(ENOTDIR));
  }
  // Only a missing entry leads on to creation; a failure such as EACCES is returned as it is.
  if (errno != ENOENT) return std::unexpected(sys::errno_message(errno));
  fs::path parent = dir.parent_path();
  // Ends the recursion: a single relative name has an empty parent, and the root is its own
  // parent.
  if (!parent.empty() && parent != dir) {
    TRY(create_private_dir(parent));
  }
  // mkdir applies the umask; 0700 loses nothing to a usual umask, and we never widen it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys::errno_message(errno));
  // EEXIST from mkdir only says that some entry appeared since the first stat, so look again to
  // learn whether it is a folder.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(sys::errno_message(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(sys::errno_message(ENOTDIR));
  return {};
}

std::expected<void, std::string> secure_private_dir(const fs::path& dir) {
  TRY(create_private_dir(dir));
  // Judge and change the folder through one descriptor, so what is checked is what changes.
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(sys::errno_message(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys::errno_message(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  // The mask keeps the owner's bits and the special bits: 02755 becomes 02700.
  if (::fchmod(fd.get(), st.st_mode & 07700) != 0) return std::unexpected(sys::errno_message(errno));
  return {};
}

std::expected<void, WriteError> write_private_file(const fs::path& path, std::string_view contents) {
  using Stage = WriteError::Stage;
  auto fail = [](Stage stage, int err) {
    return std::unexpected(WriteError{stage, sys::errno_message(err), err});
  };

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file shares the target's folder because rename cannot cross filesystems.
  fs::path temp = dir / temp_name_for(path);

  sys::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(Stage::Write, errno);
  // `err` arrives by value, so the errno of the failed step survives the close and unlink done
  // here.
  auto discard = [&](Stage stage, int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(stage, err);
  };
  // The umask may only narrow 0600; make sure nothing else slipped in.
  if (::fchmod(fd.get(), 0600) != 0) return discard(Stage::Write, errno);
  if (auto written = sys::write_all(fd.get(), contents); !written)
    return discard(Stage::Write, written.error());
  // Once fsync has succeeded the data is on disk: closing can no longer lose any of it.
  if (::fsync(fd.get()) != 0) return discard(Stage::Write, errno);
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Stage::Commit, err);
  }
  // The rename is a change to the folder, so the folder needs its own fsync for the new name to
  // survive a crash.
  sys::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || ::fsync(dir_fd.get()) != 0) return fail(Stage::Commit, errno);
  return {};
}

std::expected<sys::UniqueFd, ReadError> open_regular_file(const fs::path& path, struct stat& st,
                                                          Links links) {
  using Stage = ReadError::Stage;
  auto fail = [](int err, Stage stage, std::string message = {}) {
    if (message.empty()) message = sys::errno_message(err);
    return std::unexpected(
        ReadError{std::error_code(err, std::generic_category()), std::move(message), stage});
  };
  // O_NONBLOCK: opening a FIFO planted at the path must not wait for a writer; O_NOCTTY: a
  // terminal there must not become the program's controlling terminal before it is refused.
  const int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow));
  if (!fd) {
    const int err = errno;
    struct stat link {};
    // ELOOP can also come from too many links earlier in the path, so lstat confirms that the last
    // component itself is a link before the message says so.
    if (err == ELOOP && links == Links::Refuse && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      return fail(err, Stage::Open, "is a symbolic link");
    }
    return fail(err, Stage::Open);
  }
  if (::fstat(fd.get(), &st) != 0) return fail(errno, Stage::Open);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR, Stage::NotRegular);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL, Stage::NotRegular, "not a regular file");
  return fd;
}

// Checks the limit twice: the recorded size refuses a large file before any reading, and the
// running total catches one that grew since. With a limit of 10, a file recorded as 8 bytes that
// now yields 12 fails in the loop, while exactly 10 passes.
std::expected<std::string, ReadError> read_regular_file(int fd, const struct stat& st,
                                                        std::size_t max_bytes) {
  using Stage = ReadError::Stage;
  auto fail = [](int err, Stage stage) {
    return std::unexpected(
        ReadError{std::error_code(err, std::generic_category()), sys::errno_message(err), stage});
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(EFBIG, Stage::TooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, Stage::Read);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG, Stage::TooLarge);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, ReadError> read_file_nofollow(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  sys::UniqueFd fd = TRY(open_regular_file(path, st));
  return read_regular_file(fd.get(), st, max_bytes);
}

bool is_not_found(const ReadError& error) {
  return error.code == std::errc::no_such_file_or_directory;
}

std::expected<std::optional<std::string>, std::string> read_text_if_present(const fs::path& path,
                                                                            std::size_t max_bytes) {
  // No entry at all (or a folder on the way that cannot be searched): nothing was saved.
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as present and is then refused by
  // the read instead of passing for a missing file.
  if (::lstat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto bytes = read_file_nofollow(path, max_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  // Tests whether an offset is present, not its value: a bad first byte gives offset 0 and is
  // still an error.
  if (invalid_utf8_offset(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

// Steps from one sequence to the next, with length 0 marking an invalid one. For the bytes 61 C3
// A9 FF it moves from 0 to 1 to 3 and returns 3.
std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes) {
  // NUL is a character like any other here (a one-byte sequence of its own).
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8::sequence_length(bytes, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace private_files
