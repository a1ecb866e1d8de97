// Folders through their descriptors: a failure comes back as its errno value, whatever the calls
// after it do to errno, and a link is never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "support/temp_dir.hpp"

TEST(FolderTree, FailuresAreValues) {
  test_support::TempDir dir("folder-tree");
  ASSERT_EQ(::mkdir((dir.path() / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("folder", (dir.path() / "link").c_str()), 0);
  {
    sys::UniqueFd file(::open((dir.path() / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
  }
  sys::UniqueFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);

  auto folder = folder_tree::open_at(top.get(), "folder");
  ASSERT_TRUE(folder.has_value());
  EXPECT_GE(folder->get(), 0);

  struct Case {
    const char* name;
    int error;
  };
  for (const Case& c : {Case{"missing", ENOENT}, Case{"link", ENOTDIR}, Case{"file", ENOTDIR}}) {
    auto opened = folder_tree::open_at(top.get(), c.name);
    errno = 0;  // what follows a failure may change errno; the value stays
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }

  auto entry = folder_tree::look_at(top.get(), "link");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(S_ISLNK(entry->mode)) << "a link is looked at, not followed";
  auto missing = folder_tree::look_at(top.get(), "missing");
  errno = 0;
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(folder_tree::look_at(-1, "").error(), EBADF);

  EXPECT_EQ(sys::errno_message(ENOENT), "No such file or directory");
}
