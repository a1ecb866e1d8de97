/*
 * Wraps POSIX file calls so that failures come back as error results. The openers build on one
 * another: open_regular keeps only the descriptor from open_regular_with_length, which checks what
 * open_file opened. A new file starts as a TempFile, which unlinks its own name unless keep is
 * called; rename_noreplace can give it a final name, and sync_directory then flushes the folder
 * entry.
 */
#include "archive/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/try.hpp"

namespace archive::io {

mm::Result<sys::UniqueFd> open_file(const fs::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return mm::fail_errno();
  return sys::UniqueFd(fd);
}

// The type check uses fstat on the open descriptor, not stat on the path, so it judges the very
// file that was opened even if the path is replaced meanwhile.
mm::Result<RegularFile> open_regular_with_length(const fs::path& path, int flags, unsigned mode) {
  // O_NOCTTY: a terminal named here must not become the helper's controlling terminal.
  auto fd = TRY(open_file(path, flags | O_NONBLOCK | O_NOCTTY, mode));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return mm::fail_errno();
  if (!S_ISREG(st.st_mode)) return mm::fail(path.filename().native() + " is not a regular file");
  if (!(flags & O_NONBLOCK)) {
    // F_SETFL sets the status flags as a whole, so the current ones are read first and only
    // O_NONBLOCK is cleared; a flag such as O_APPEND survives.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return mm::fail_errno();
  }
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

mm::Result<sys::UniqueFd> open_regular(const fs::path& path, int flags, unsigned mode) {
  return std::move(TRY(open_regular_with_length(path, flags, mode)).fd);
}

mm::Result<TempFile> TempFile::create(const fs::path& folder) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return mm::fail_errno();
    std::string name = ".tmp";
    // sizeof counts the closing NUL, hence the minus 1. Bytes are taken modulo 62: 0 and 62 both
    // give 'A', 255 gives 'H'.
    for (unsigned char r : random) name.push_back(ALPHABET[r % (sizeof ALPHABET - 1)]);
    fs::path path = folder / name;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TempFile(sys::UniqueFd(fd), std::move(path));
    // Only a taken name is worth another draw; a missing folder or a full disk would fail the same
    // way 1000 times.
    if (errno != EEXIST) return mm::fail_errno();
  }
  return mm::fail_errno(EEXIST);
}

// A moved-from path has an unspecified value, so exchange empties it explicitly. Otherwise the
// source's destructor could unlink the file that the new holder now owns.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

void TempFile::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

mm::Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return mm::fail_errno(err);
  // The file system cannot rename without replacing: a new link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return mm::fail_errno();
  // Between link and unlink the file has both names; if unlink fails, both stay and the caller
  // gets the error.
  if (::unlink(from.c_str()) != 0) return mm::fail_errno();
  return {};
}

bool exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

mm::Result<void> sync_directory(const fs::path& folder) {
  auto fd = TRY(open_file(folder, O_RDONLY | O_DIRECTORY));
  return mm::full_sync(fd.get());
}

mm::Result<bool> identical(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0) return mm::fail_errno();
  if (::stat(b.c_str(), &sb) != 0) return mm::fail_errno();
  if (sa.st_size != sb.st_size) return false;
  auto fa = TRY(open_regular(a, O_RDONLY));
  auto fb = TRY(open_regular(b, O_RDONLY));
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const std::size_t na = TRY(mm::read_full(fa.get(), ba.data(), ba.size()));
    if (na == 0) return true;
    // Asks for exactly the bytes that came from the first file, so both buffers cover the same
    // range. Two 70000-byte files compare 65536 bytes, then 4464, then a read of 0 ends the loop
    // with true.
    const std::size_t nb = TRY(mm::read_full(fb.get(), bb.data(), na));
    if (nb < na) return mm::fail("Comparison file is shorter than its length");
    if (std::memcmp(ba.data(), bb.data(), na) != 0) return false;
  }
}

}  // namespace archive::io
