// Work folders in the temporary folder: private and locked while their maker lives, removed with
// it; at a later start only this user's unlocked leftovers of that name go. Their removal never
// enters another mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/folder_tree.hpp"
#include "base/temp_folders.hpp"
#include "common/unique_fd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;

constexpr const char* PREFIX = "tovrane-test-work-";

class TempFolders : public ::testing::Test {
 protected:
  test_support::TempDir tmp_;
  test_support::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
};

TEST_F(TempFolders, AFolderIsPrivateLockedAndGoesWithItsOwner) {
  fs::path made;
  {
    auto folder = temp_folders::LockedFolder::create(PREFIX);
    ASSERT_TRUE(folder) << folder.error();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), tmp_.path());
    EXPECT_EQ(made.filename().string().rfind(PREFIX, 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    std::ofstream(made / "partial.tar.gz") << "half an archive";
    // Another run cannot take it for a leftover.
    sys::UniqueFd other(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(temp_folders::remove_leftovers(PREFIX), 0u);
    EXPECT_TRUE(fs::exists(made / "partial.tar.gz"));
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(TempFolders, AnExitRemovesThisProcesssFoldersOfOnePrefixAtOnce) {
  auto download = temp_folders::LockedFolder::create(PREFIX);
  auto other = temp_folders::LockedFolder::create("tovrane-test-other-");
  ASSERT_TRUE(download && other);
  std::ofstream(download->path() / "partial.tar.gz") << "half an archive";
  temp_folders::remove_own(PREFIX);
  EXPECT_FALSE(fs::exists(download->path()));
  EXPECT_TRUE(fs::exists(other->path()));
}

// A folder that went before its owner (removed by hand or by another path), whose name a new
// folder took: the owner leaves the new one alone.
TEST_F(TempFolders, AnOwnerNeverRemovesAFolderThatTookItsNameLater) {
  auto folder = temp_folders::LockedFolder::create(PREFIX);
  ASSERT_TRUE(folder);
  const fs::path path = folder->path();
  fs::remove(path);
  fs::create_directory(path);
  folder->remove();
  temp_folders::remove_own(PREFIX);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(TempFolders, OnlyThisUsersUnlockedLeftoversOfThatNameGo) {
  struct Case {
    const char* name;
    const char* kind;  // "folder", "locked", "file", "link", "other user"
    bool removed;
  } cases[] = {
      {"tovrane-test-work-Ab12Cd", "folder", true},      {"tovrane-test-work-Zz99zZ", "locked", false},
      {"tovrane-test-work-File01", "file", false},       {"tovrane-test-work-Link01", "link", false},
      {"tovrane-test-work-Other1", "other user", false}, {"tovrane-test-work-toolong", "folder", false},
      {"tovrane-test-work-Ab1", "folder", false},        {"tovrane-test-elsewhere1", "folder", false},
  };
  const fs::path target = tmp_.path() / "target";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "not ours to remove";
  // Only root can give a folder to another user; anyone else leaves that case out.
  const auto left_out = [](const Case& c) {
    return std::string_view(c.kind) == "other user" && ::geteuid() != 0;
  };
  std::vector<sys::UniqueFd> held;
  for (const auto& c : cases) {
    if (left_out(c)) continue;
    const fs::path path = tmp_.path() / c.name;
    const std::string kind = c.kind;
    if (kind == "file") {
      std::ofstream(path) << "x";
    } else if (kind == "link") {
      fs::create_directory_symlink(target, path);
    } else {
      fs::create_directory(path);
      std::ofstream(path / "inside") << "x";
    }
    if (kind == "locked") {
      held.emplace_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
    }
    if (kind == "other user") {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
  }
  const std::size_t expected_removed = 1;
  EXPECT_EQ(temp_folders::remove_leftovers(PREFIX), expected_removed);
  for (const auto& c : cases) {
    if (left_out(c)) continue;
    SCOPED_TRACE(c.name);
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(tmp_.path() / c.name, ec)), c.removed);
  }
  EXPECT_TRUE(fs::exists(target / "keep"));
}

// What is made through the folder's descriptor lies inside it, and goes with it: read-only
// folders included, and nothing that a link inside leads to. A leftover goes the same way.
TEST_F(TempFolders, AFolderGoesWithItsReadOnlyFoldersAndNoLinkInItIsFollowed) {
  const fs::path target = tmp_.path() / "target";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "not ours to remove";
  auto fill = [&](const fs::path& folder) {
    fs::create_directories(folder / "image/tree/bin");
    std::ofstream(folder / "image/tree/bin/program") << "x";
    fs::create_directory_symlink(target, folder / "image/tree/outside");
    fs::permissions(folder / "image/tree", fs::perms(0555));
  };
  auto folder = temp_folders::LockedFolder::create(PREFIX);
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_EQ(::mkdirat(folder->fd(), "image", 0700), 0);
  EXPECT_TRUE(fs::is_directory(folder->path() / "image"));
  fill(folder->path());
  const fs::path made = folder->path();
  folder->remove();
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  const fs::path leftover = tmp_.path() / (std::string(PREFIX) + "Ab12Cd");
  fill(leftover);
  EXPECT_EQ(temp_folders::remove_leftovers(PREFIX), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
  EXPECT_TRUE(fs::exists(target / "keep"));
}

// A folder goes through the descriptor of the folder it was made in, whatever the paths lead to
// by then: moved away with the folder that holds it, it still goes, and a folder of the same
// name put at its old place stays. The same for one made in a folder the caller holds open.
TEST_F(TempFolders, AFolderGoesThroughTheFolderItWasMadeInWhereverThatMoved) {
  const fs::path parent = tmp_.path() / "parent", moved = tmp_.path() / "moved";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "made in a held folder" : "made in the temporary folder");
    fs::create_directory(parent);
    std::expected<temp_folders::LockedFolder, std::string> folder;
    if (held) {
      sys::UniqueFd open(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder = temp_folders::LockedFolder::create_at(open.get(), PREFIX);
    } else {
      test_support::ScopedEnv root("TMPDIR", parent.c_str());
      folder = temp_folders::LockedFolder::create(PREFIX);
    }
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->path().empty(), held);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent)) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    const std::string name = names[0];
    EXPECT_EQ(name.rfind(PREFIX, 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((parent / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    sys::UniqueFd other(::open((parent / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "held locked";
    ASSERT_EQ(::mkdirat(folder->fd(), "image", 0700), 0);

    fs::rename(parent, moved);
    fs::create_directories(parent / name);
    std::ofstream(parent / name / "keep") << "not the folder that was made";
    folder->remove();
    EXPECT_FALSE(fs::exists(moved / name));
    EXPECT_TRUE(fs::exists(parent / name / "keep"));
    fs::remove_all(parent);
    fs::remove_all(moved);
  }
}

TEST(FolderTree, ARemovalNeverEntersAnotherMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  test_support::TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere", tree = tmp.path() / "tree";
  const fs::path mount_point = tree / "a/runtime";
  fs::create_directories(elsewhere / "bin");
  fs::create_directories(mount_point);
  fs::create_directories(tree / "z");
  std::ofstream(elsewhere / "bin/node") << "node";
  std::ofstream(tree / "a/file") << "ours";
  std::ofstream(tree / "z/file") << "ours";
  // A folder of the same file system bind-mounted inside the tree (same device number), in a
  // mount namespace of a thread of this test's own.
  std::string failure;
  std::expected<void, std::string> removed_tree, removed_mount_point;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(elsewhere.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure = std::strerror(errno);
      return;
    }
    removed_tree = folder_tree::remove_at(AT_FDCWD, tree.string());
    removed_mount_point = folder_tree::remove_at(AT_FDCWD, mount_point.string());
    ::umount2(mount_point.c_str(), MNT_DETACH);
  });
  inside.join();
  if (!failure.empty()) GTEST_SKIP() << "no private bind mount: " << failure;
  EXPECT_EQ(removed_tree, std::unexpected(std::string("runtime is a mount point")));
  EXPECT_EQ(removed_mount_point, std::unexpected(mount_point.string() + " is a mount point"));
  EXPECT_TRUE(fs::exists(elsewhere / "bin/node"));
  EXPECT_FALSE(fs::exists(tree / "a/file"));
  EXPECT_FALSE(fs::exists(tree / "z"));
  // Unmounted, the mount point is an empty folder like any other.
  EXPECT_TRUE(folder_tree::remove_at(AT_FDCWD, tree.string()));
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
