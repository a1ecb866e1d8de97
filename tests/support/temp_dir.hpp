// The tests' one private temporary folder: made with mkdtemp (mode 0700) in TMPDIR (else /tmp)
// or in a folder the test names, and removed with everything in it when the object goes. The removal works
// through descriptors, so a tree deeper than the system's path limit goes too; it makes the folders a test
// left read-only writable again, and removes a link without ever following it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/folder_tree.hpp"

namespace test_support {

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
    // However deep the test made its tree.
    (void)folder_tree::remove_at(AT_FDCWD, path_, std::numeric_limits<int>::max());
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
