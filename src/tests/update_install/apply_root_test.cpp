// The update copier run as root, as pkexec runs it, over a root-owned install folder, with the
// user's side played by an ordinary user through setpriv: it installs only what the signed
// image holds (never what the user put beside it), refuses setuid and setgid bits, devices,
// FIFOs, sockets and links leaving the tree, unsigned and older images, and any install folder
// that is not its own, root-owned one in a folder only root can write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/process.hpp"
#include "support.hpp"

namespace {
using namespace install_test;
using namespace std::chrono_literals;

// The ordinary user whose side the test plays.
constexpr uid_t USER_ID = 65534;

class ApplyAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the copier's checks need root";
    root_ = dir_.path();
    fs::permissions(root_, fs::perms(0755));
    installed_ = root_ / "opt/tovrane";
    make_install_folder(installed_, "0.6.17");
    fs::copy(installed_, root_ / "old", fs::copy_options::recursive);
    new_tree_ = root_ / "new";
    make_install_folder(new_tree_, "0.6.18");
    fs::create_directories(new_tree_ / "lib");
    write_text(new_tree_ / "lib/libpart.so.1", "library\n");
    fs::create_symlink("libpart.so.1", new_tree_ / "lib/libpart.so");
    fs::create_symlink("../../lib", new_tree_ / "share/com.tovrane.app/lib");
    // The user's folder, where the user side unpacked and verified the image.
    home_ = root_ / "home";
    fs::create_directories(home_ / "unpack");
    image_ = home_ / "unpack/installer.squashfs";
  }

  // The signed image of `tree`, in the user's folder and owned by the user.
  void place_image(const fs::path& tree) {
    make_image(tree, "tovrane", image_, root_);
    give_to_user(home_);
  }
  void give_to_user(const fs::path& path) const {
    ASSERT_EQ(run_shell(fmt::format("chown -R {0}:{0} '{1}'", USER_ID, path.string())), 0);
  }
  // Runs a shell command as the ordinary user.
  int as_user(const std::string& command) const {
    return run_shell(
        fmt::format("setpriv --reuid={0} --regid={0} --clear-groups -- sh -c '{1}'", USER_ID, command));
  }

  // The copier inside `folder` (the installed one by default), run as root.
  process::RunResult apply(const fs::path& install_folder, const fs::path& copier_folder = {}) const {
    process::SpawnOptions options;
    options.program =
        ((copier_folder.empty() ? installed_ : copier_folder) / "bin/tovrane-apply-update").string();
    options.args = {image_.string(), install_folder.string()};
    options.out = options.err = process::Stdio::pipe;
    auto ran = process::run(options, 120s);
    if (!ran) throw std::runtime_error(ran.error());
    return std::move(*ran);
  }

  // Nothing but the install folder (and `also`) in its parent: no staged copy is left.
  void expect_nothing_beside(const std::vector<std::string>& also = {}) const {
    for (const auto& entry : fs::directory_iterator(installed_.parent_path())) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "tovrane" || std::find(also.begin(), also.end(), name) != also.end()) << name;
    }
  }

  TempDir dir_;
  fs::path root_, installed_, new_tree_, home_, image_;
};

TEST_F(ApplyAsRoot, InstallsWhatTheSignedImageHoldsAndNothingTheUserAddedBesideIt) {
  place_image(new_tree_);
  // While the password prompt is open, the user adds a setuid program to the tree it unpacked.
  ASSERT_EQ(as_user("mkdir -p " + (home_ / "unpack/image/tovrane/bin").string() + " && cp /bin/true " +
                    (home_ / "unpack/image/tovrane/bin/evil").string() + " && chmod 4755 " +
                    (home_ / "unpack/image/tovrane/bin/evil").string()),
            0);
  // What a killed copier left, owned by root: a copy beside the install folder, a work folder.
  write_text(installed_.parent_path() / ".tovrane.update-Ab12Cd/bin/tovrane", "old");
  const fs::path stale_work =
      fs::path("/tmp") / ("tovrane-apply-update." + root_.filename().string().substr(20));
  write_text(stale_work / "image/tovrane/bin/tovrane", "old");

  auto ran = apply(installed_);
  ASSERT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_TRUE(same_tree(installed_, new_tree_));
  EXPECT_FALSE(fs::exists(installed_ / "bin/evil"));
  EXPECT_EQ(fs::read_symlink(installed_ / "share/com.tovrane.app/lib"), "../../lib");
  EXPECT_EQ(
      run_shell(fmt::format("test -z \"$(find '{}' ! -user root -o -perm /6000)\"", installed_.string())), 0)
      << "everything installed is root's, without setuid or setgid bits";
  expect_nothing_beside();
  EXPECT_FALSE(fs::exists(stale_work));
}

TEST_F(ApplyAsRoot, RefusesWhatAnInstallTreeNeverHolds) {
  struct Case {
    std::string entry;
    std::function<void(const fs::path&)> add;
    std::string error;
  } cases[] = {
      {"bin/helper",
       [](const fs::path& p) {
         write_text(p, "x", fs::perms(0755));
         fs::permissions(p, fs::perms::set_uid, fs::perm_options::add);
       },
       "setuid or setgid bit"},
      {"share/shared",
       [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::set_gid, fs::perm_options::add);
       },
       "setuid or setgid bit"},
      {"share/null",
       [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       "a device"},
      {"share/pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
      {"share/sock",
       [](const fs::path& p) {
         ASSERT_EQ(run_shell(fmt::format(
                       "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"{}\")'", p.string())),
                   0);
       },
       "a socket"},
      {"bin/etc", [](const fs::path& p) { fs::create_symlink("/etc", p); },
       "a link leading out of the tree (/etc)"},
      {"share/com.tovrane.app/up", [](const fs::path& p) { fs::create_symlink("../../../..", p); },
       "a link leading out of the tree (../../../..)"},
      {"lib/sneaky", [](const fs::path& p) { fs::create_symlink("libpart.so/../../..", p); },
       "a link leading out of the tree (libpart.so/../../..)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const fs::path stage = root_ / "stage";
    fs::remove_all(stage);
    fs::create_directories(stage);
    fs::copy(new_tree_, stage / "tovrane", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.add(stage / "tovrane" / c.entry);
    make_image_of(stage, image_);
    fs::remove_all(stage);

    auto ran = apply(installed_);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err, fmt::format("Refused {}: {}\n", c.entry, c.error));
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
  }
}

TEST_F(ApplyAsRoot, RefusesUnsignedTamperedAndOlderImages) {
  const fs::path old_tree = root_ / "older";
  make_install_folder(old_tree, "0.6.10");
  struct Case {
    std::function<void()> prepare;
    std::string error_start;
  } cases[] = {
      {[&] {
         place_image(new_tree_);
         fs::remove(image_.string() + ".sig");
       },
       "Missing signature: "},
      {[&] {
         place_image(new_tree_);
         auto bytes = read_text(image_);
         bytes[bytes.size() / 2] ^= 1;
         write_text(image_, bytes);
       },
       "Invalid signature: the installer does not match its signature"},
      {[&] { place_image(old_tree); }, "Version 0.6.10 is not newer than the running version 0.6.17"},
      {[&] {
         place_image(new_tree_);
         fs::rename(image_, home_ / "real.squashfs");
         fs::create_symlink(home_ / "real.squashfs", image_);
       },
       "Failed to open installer: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto ran = apply(installed_);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err.rfind(c.error_start, 0), 0u) << ran.err;
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
    fs::remove(image_);
    fs::remove(home_ / "real.squashfs");
  }
}

TEST_F(ApplyAsRoot, AcceptsOnlyItsOwnRootOwnedInstallFolderInAFolderOnlyRootCanWrite) {
  place_image(new_tree_);
  const fs::path parent = installed_.parent_path();
  const fs::path other = root_ / "elsewhere/tovrane";
  make_install_folder(other, "0.6.17");
  struct Case {
    std::function<void()> prepare, undo;
    fs::path target;
    std::string error;
  } cases[] = {
      {[&] { ASSERT_EQ(::chown(parent.c_str(), USER_ID, USER_ID), 0); },
       [&] { ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0); }, installed_,
       fmt::format(
           "The folder {} that holds the install folder must belong to root and be writable by root only",
           parent.string())},
      {[&] { fs::permissions(parent, fs::perms(0775)); }, [&] { fs::permissions(parent, fs::perms(0755)); },
       installed_,
       fmt::format(
           "The folder {} that holds the install folder must belong to root and be writable by root only",
           parent.string())},
      {[&] { ASSERT_EQ(::chown(installed_.c_str(), USER_ID, USER_ID), 0); },
       [&] { ASSERT_EQ(::chown(installed_.c_str(), 0, 0), 0); }, installed_,
       fmt::format("The install folder {} must belong to root", installed_.string())},
      {[&] { fs::create_directory_symlink("tovrane", parent / "link"); },
       [&] { fs::remove(parent / "link"); }, parent / "link",
       fmt::format("Failed to open the install folder {}: Not a directory", (parent / "link").string())},
      {[] {}, [] {}, other,
       fmt::format("The install folder {} is not the one this copier belongs to ({})", other.string(),
                   installed_.string())},
      {[] {}, [] {}, installed_ / "bin/..",
       fmt::format("The install folder must be a plain absolute path: {}", (installed_ / "bin/..").string())},
      {[] {}, [] {}, "opt/tovrane", "The install folder must be a plain absolute path: opt/tovrane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.prepare();
    auto ran = apply(c.target);
    c.undo();
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err, c.error + "\n");
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
  }
  EXPECT_TRUE(same_tree(other, root_ / "old"));

  // Run by the user itself, it does nothing.
  EXPECT_EQ(as_user(fmt::format("{} {} {} 2>{}", (installed_ / "bin/tovrane-apply-update").string(),
                                image_.string(), installed_.string(), (home_ / "err").string())),
            256);
  EXPECT_EQ(read_text(home_ / "err"), "tovrane-apply-update must run as root\n");
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
}

}  // namespace
