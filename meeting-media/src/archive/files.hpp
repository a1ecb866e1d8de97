// The archive's file-system steps: files opened close-on-exec (and refused unless they are
// regular files), temporary files removed unless they were kept, placement that never
// replaces, durable folder flushes, folder listings and byte-for-byte comparison.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "common/unique_fd.hpp"

namespace archive::io {

namespace fs = std::filesystem;

// open(2) with O_CLOEXEC added; the errno as the failure.
mm::Result<sys::UniqueFd> open_file(const fs::path& path, int flags, unsigned mode = 0);
// open_file for a file of an archive (or one named on the command line): opened without
// waiting (a FIFO would block until a writer came) and refused unless it is a regular file,
// with the error "{file name} is not a regular file". The returned descriptor blocks as usual,
// unless the caller passed O_NONBLOCK itself: a regular file's reads never wait anyway, and a
// walk over many files is spared two calls per file.
mm::Result<sys::UniqueFd> open_regular(const fs::path& path, int flags, unsigned mode = 0);
// The same, with the file's length when it was opened (from the same look at the file).
struct RegularFile {
  sys::UniqueFd fd;
  std::uint64_t length = 0;
};
mm::Result<RegularFile> open_regular_with_length(const fs::path& path, int flags, unsigned mode = 0);

// A new file ".tmp" + 6 random alphanumerics in a folder, created exclusively with mode 0600
// (a taken name is retried with a new one). Removed when its holder goes, unless `keep` said
// that it has been given its final name.
class TempFile {
 public:
  static mm::Result<TempFile> create(const fs::path& folder);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() { remove(); }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // The file now has its final name: nothing is left to remove.
  void keep() { path_.clear(); }
  // Removes it now (once; the descriptor stays open).
  void remove();

 private:
  TempFile(sys::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  sys::UniqueFd fd_;
  fs::path path_;  // empty once kept or removed
};

// Gives `from` the name `to` unless `to` exists (renameat2 RENAME_NOREPLACE; link + unlink
// where the file system cannot do that). EEXIST when `to` exists.
mm::Result<void> rename_noreplace(const fs::path& from, const fs::path& to);

// True when something stands at `path` (a link counts by its target).
bool exists(const fs::path& path);

// Opens a folder read-only, forces it to stable storage, closes it.
mm::Result<void> sync_directory(const fs::path& folder);

// Byte-for-byte comparison of two files.
mm::Result<bool> identical(const fs::path& a, const fs::path& b);

// The names in a folder, in listing order, that `keep` accepts; only those are held.
template <class Keep>
mm::Result<std::vector<std::string>> list_names(const fs::path& folder, Keep keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return mm::fail_errno(ec.value());
  std::vector<std::string> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return mm::fail_errno(ec.value());
    std::string name = it->path().filename().native();
    if (keep(name)) out.push_back(std::move(name));
  }
  if (ec) return mm::fail_errno(ec.value());
  return out;
}

}  // namespace archive::io
