// Directory streams owned by a type: closed, with the descriptor they hold, when dropped.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "common/unique_fd.hpp"

namespace dir_stream {

struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirClose>;

// A stream over the folder at `path`; null (errno set) when it cannot be opened.
inline UniqueDir open(const char* path) {
  return UniqueDir(::opendir(path));
}

// A stream of its own over the open folder `dir` (a duplicate of the descriptor, so reading it
// leaves `dir` untouched); null (errno set) when it cannot be made.
inline UniqueDir open_copy(int dir) {
  sys::UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return nullptr;
  UniqueDir stream(::fdopendir(copy.get()));
  if (stream) {
    (void)copy.release();  // the stream holds it now
  } else {
    const int saved = errno;
    copy.reset();
    errno = saved;
  }
  return stream;
}

}  // namespace dir_stream
