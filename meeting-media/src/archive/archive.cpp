// Taking and giving up an archive's ownership: creation, the lock, and discard.
#include "archive/archive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "archive/files.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"

namespace archive {

mm::Result<Archive> Archive::create(const fs::path& root) {
  // Created owner-only from the first moment; the mode is then set exactly.
  if (::mkdir(root.c_str(), 0700) != 0) return mm::fail_errno();
  if (::chmod(root.c_str(), 0700) != 0) return mm::fail_errno();
  return recover(root);
}

mm::Result<Archive> Archive::acquire(const fs::path& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return mm::fail("Recording directory does not exist");
  // Never through a link: the lock (and the file it creates) stays inside the folder.
  auto fd = TRY(io::open_regular(root / OWNER_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW, 0666));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return mm::fail(mm::Error::from_errno(errno).context("Recording still has an owner"));
  return Archive(root, std::move(fd));
}

mm::Result<void> Archive::discard(const fs::path& root) {
  // Held to the end: only the owner empties the folder.
  const Archive owned = TRY(acquire(root));
  const fs::path marker = root / DISCARD_MARKER;
  if (auto created = io::open_file(marker, O_WRONLY | O_CREAT | O_EXCL, 0666)) {
    TRY(mm::full_sync(created->get()));
  } else {
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0) return mm::fail(created.error());
    if (!S_ISREG(st.st_mode)) return mm::fail("Invalid discard marker");
  }
  TRY(io::sync_directory(root));

  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return mm::fail_errno(ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return mm::fail_errno(ec.value());
    const std::string name = it->path().filename().native();
    if (name == OWNER_LOCK || name == DISCARD_MARKER) continue;
    if (::unlink(it->path().c_str()) != 0) return mm::fail_errno();
  }
  if (ec) return mm::fail_errno(ec.value());
  return io::sync_directory(root);
}

}  // namespace archive
