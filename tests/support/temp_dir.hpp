// The tests' one private temporary folder: made with mkdtemp (mode 0700) in TMPDIR (else /tmp)
// or in a folder the test names, and removed with everything in it when the object goes. The removal works
// through descriptors, so a tree deeper than the system's path limit goes too; it makes the folders a test
// left read-only writable again, and removes a link without ever following it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// Removes `name` in the folder `parent` (a descriptor, or AT_FDCWD) with all it holds.
inline void remove_tree_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) return;
  // A real folder (not a link to one, checked just above): ours to empty.
  ::fchmodat(parent, name, S_IRWXU, 0);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  for (const auto& entry : names) remove_tree_at(::dirfd(dir), entry.c_str());
  ::closedir(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

class TempDir {
 public:
  // `prefix` starts the folder's name (kept short where a socket address must fit inside).
  explicit TempDir(std::string_view prefix = "tovrane-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    if (keep_when_failed_ && ::testing::Test::HasFailure()) {
      std::printf("kept the test's files in %s\n", path_.c_str());
      return;
    }
    remove_tree_at(AT_FDCWD, path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder for a look at what the run left when the test has failed.
  void keep_when_failed() { keep_when_failed_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_when_failed_ = false;
};

}  // namespace test_support
