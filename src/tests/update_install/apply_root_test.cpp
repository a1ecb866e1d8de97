// The update copier run as root, as pkexec runs it, over a root-owned install folder, with the
// user's side played by an ordinary user through setpriv: it installs only what the signed
// image handed to it holds (never what the user put beside it), works in a folder only root
// can write, opens nothing the user names, refuses setuid and setgid bits, devices, FIFOs,
// sockets and links leaving the tree, unsigned, oversized, older and already installed images,
// drops group and other write bits, takes a lock nobody else can hold, and accepts only its
// own, root-owned install folder in a folder only root can write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "common/scope_exit.hpp"
#include "common/unique_fd.hpp"
#include "support.hpp"

namespace {
using namespace install_test;
using namespace std::chrono_literals;

// The ordinary user whose side the test plays.
constexpr uid_t USER_ID = 65534;
// The lock file beside the install folder.
constexpr const char* LOCK_FILE = ".tovrane.update.lock";

class ApplyAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the copier's checks need root";
    // The copier requires every folder from / down to its install folder to be root's alone.
    auto held = root_held_folder();
    if (!held) GTEST_SKIP() << "no folder of root's alone to install into";
    dir_.emplace("tovrane-test", *held);
    root_ = dir_->path();
    fs::permissions(root_, fs::perms(0755));
    installed_ = root_ / "opt/tovrane";
    make_install_folder(installed_, "0.6.17");
    fs::copy(installed_, root_ / "old", fs::copy_options::recursive);
    new_tree_ = root_ / "new";
    // Only ever installed: its copier is never run.
    make_install_folder(new_tree_, "0.6.18", Copier::stand_in);
    // A library among the program's own entries, with links to it.
    write_text(new_tree_ / "lib/shell-web-extensions/libpart.so.1", "library\n");
    fs::create_symlink("libpart.so.1", new_tree_ / "lib/shell-web-extensions/libpart.so");
    fs::create_symlink("../../lib/shell-web-extensions", new_tree_ / "share/com.tovrane.app/lib");
    // The user's folder, where the user side unpacked and verified the image.
    home_ = root_ / "home";
    fs::create_directories(home_ / "unpack");
    image_ = home_ / "unpack/installer.squashfs";
  }

  // The signed image of the new tree with what `add` puts into it (given the tree's folder).
  void place_new_tree_with(const std::function<void(const fs::path& tree)>& add) {
    const fs::path stage = root_ / "stage";
    fs::remove_all(stage);
    fs::create_directories(stage);
    fs::copy(new_tree_, stage / "tovrane", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    add(stage / "tovrane");
    make_image_of(stage, image_);
    fs::remove_all(stage);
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

  // The signature of the image as the user side hands it over: 128 hexadecimal digits.
  std::string signature_hex() const {
    std::string hex;
    for (unsigned char byte : read_text(image_.string() + ".sig")) hex += fmt::format("{:02x}", byte);
    return hex;
  }

  // The copier inside `copier_folder` (the installed one by default), run as root with `args`
  // (by default the image's signature and `install_folder`) and `input` as its standard input
  // (by default the image, opened here).
  process::RunResult apply(const fs::path& install_folder, const fs::path& copier_folder = {},
                           std::optional<std::vector<std::string>> args = std::nullopt,
                           int input = -1) const {
    sys::UniqueFd image;
    if (input < 0) {
      image = sys::UniqueFd(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
      input = image.get();
    }
    process::SpawnOptions options;
    options.program =
        ((copier_folder.empty() ? installed_ : copier_folder) / "bin/tovrane-apply-update").string();
    options.args = args ? *args : std::vector<std::string>{signature_hex(), install_folder.string()};
    options.in = input >= 0 ? process::Stdio::fd : process::Stdio::null;
    options.in_fd = input;
    if (!env_.empty()) {
      options.env = process::Environment::inherit();
      for (const auto& [name, value] : env_) options.env->set(name, value);
    }
    auto ran = process::run(options, 120s);
    if (!ran) throw std::runtime_error(ran.error());
    return std::move(*ran);
  }

  // Nothing but the install folder, its lock file (and `also`) in its parent: no staged copy or
  // work folder is left.
  void expect_nothing_beside(const std::vector<std::string>& also = {}) const {
    for (const auto& entry : fs::directory_iterator(installed_.parent_path())) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "tovrane" || name == LOCK_FILE ||
                  std::find(also.begin(), also.end(), name) != also.end())
          << name;
    }
  }

  std::optional<TempDir> dir_;
  fs::path root_, installed_, new_tree_, home_, image_;
  // Set in the copier's environment besides the inherited one.
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(ApplyAsRoot, InstallsWhatTheSignedImageHoldsAndNothingTheUserAddedBesideIt) {
  place_image(new_tree_);
  // While the password prompt is open, the user adds a setuid program to the tree it unpacked.
  ASSERT_EQ(as_user("mkdir -p " + (home_ / "unpack/image/tovrane/bin").string() + " && cp /bin/true " +
                    (home_ / "unpack/image/tovrane/bin/evil").string() + " && chmod 4755 " +
                    (home_ / "unpack/image/tovrane/bin/evil").string()),
            0);
  // What a killed copier left beside the install folder, owned by root: a work folder with
  // its unpacked image, a copy of a tree, and an old tree swapped out but not yet emptied,
  // holding what the user wrote into the install folder.
  const fs::path parent = installed_.parent_path();
  write_text(parent / ".tovrane.work-Ab12Cd/image/tovrane/bin/tovrane", "old");
  write_text(parent / ".tovrane.update-Ef34Gh/bin/tovrane", "old");
  fs::copy(root_ / "old", parent / ".tovrane.update-Gh56Ij", fs::copy_options::recursive);
  write_text(parent / ".tovrane.update-Gh56Ij/share/com.tovrane.app.notes", "the user's notes\n");

  auto ran = apply(installed_);
  ASSERT_EQ(ran.status.code(), 0) << ran.err;
  const fs::path kept = parent / "tovrane.kept-Gh56Ij";
  EXPECT_EQ(ran.out,
            fmt::format("{} held what is not the program's; kept in {}: share/com.tovrane.app.notes\n",
                        installed_.string(), kept.string()));
  EXPECT_EQ(read_text(kept / "share/com.tovrane.app.notes"), "the user's notes\n");
  EXPECT_FALSE(fs::exists(kept / "bin"));
  EXPECT_TRUE(same_tree(installed_, new_tree_));
  EXPECT_FALSE(fs::exists(installed_ / "bin/evil"));
  EXPECT_EQ(fs::read_symlink(installed_ / "share/com.tovrane.app/lib"), "../../lib/shell-web-extensions");
  EXPECT_EQ(
      run_shell(fmt::format("test -z \"$(find '{}' ! -user root -o -perm /6000)\"", installed_.string())), 0)
      << "everything installed is root's, without setuid or setgid bits";
  expect_nothing_beside({kept.filename().string()});
  struct stat lock {};
  ASSERT_EQ(::lstat((installed_.parent_path() / LOCK_FILE).c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode) && lock.st_uid == 0 && (lock.st_mode & 07777) == 0600);
}

TEST_F(ApplyAsRoot, RefusesWhatAnInstallTreeNeverHolds) {
  struct Case {
    std::string entry;
    std::function<void(const fs::path&)> add;
    std::string error;
  } cases[] = {
      {"share/com.tovrane.app/helper",
       [](const fs::path& p) {
         write_text(p, "x", fs::perms(0755));
         fs::permissions(p, fs::perms::set_uid, fs::perm_options::add);
       },
       "setuid or setgid bit"},
      {"share/com.tovrane.app/shared",
       [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::set_gid, fs::perm_options::add);
       },
       "setuid or setgid bit"},
      {"share/com.tovrane.app/null",
       [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       "a device"},
      {"share/com.tovrane.app/pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "a FIFO"},
      {"share/com.tovrane.app/sock",
       [](const fs::path& p) {
         ASSERT_EQ(run_shell(fmt::format(
                       "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"{}\")'", p.string())),
                   0);
       },
       "a socket"},
      {"share/com.tovrane.app/etc", [](const fs::path& p) { fs::create_symlink("/etc", p); },
       "a link leading out of the tree (/etc)"},
      {"share/com.tovrane.app/up", [](const fs::path& p) { fs::create_symlink("../../../..", p); },
       "a link leading out of the tree (../../../..)"},
      {"lib/shell-web-extensions/sneaky",
       [](const fs::path& p) { fs::create_symlink("libpart.so/../../..", p); },
       "a link leading out of the tree (libpart.so/../../..)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    place_new_tree_with([&](const fs::path& tree) { c.add(tree / c.entry); });

    auto ran = apply(installed_);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err, fmt::format("Refused {}: {}\n", c.entry, c.error));
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
  }
}

TEST_F(ApplyAsRoot, RefusesUnsignedTamperedOversizedAndOlderImages) {
  const fs::path old_tree = root_ / "older";
  make_install_folder(old_tree, "0.6.10", Copier::stand_in);
  struct Case {
    std::function<void()> prepare;
    std::string error_start;
  } cases[] = {
      {[&] {
         place_image(new_tree_);
         auto bytes = read_text(image_);
         bytes[bytes.size() / 2] ^= 1;
         write_text(image_, bytes);
       },
       "Invalid signature: the installer does not match its signature"},
      {[&] { place_image(old_tree); }, "Version 0.6.10 is not newer than the running version 0.6.17"},
      // Refused by its size at once, before a byte is copied (a sparse file of 9 GiB).
      {[&] {
         place_image(new_tree_);
         fs::resize_file(image_, std::uintmax_t(9) << 30);
       },
       "The installer is too large: 9663676416 bytes, at most 8589934592"},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto ran = apply(installed_);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err.rfind(c.error_start, 0), 0u) << ran.err;
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
    fs::remove(image_);
  }
}

TEST_F(ApplyAsRoot, AcceptsOnlyItsOwnRootOwnedInstallFolderInAFolderOnlyRootCanWrite) {
  place_image(new_tree_);
  const fs::path parent = installed_.parent_path();
  const fs::path other = root_ / "elsewhere/tovrane";
  make_install_folder(other, "0.6.17");
  const fs::path copier = installed_ / "bin/tovrane-apply-update";
  const std::string copier_refused =
      fmt::format("The update copier {} must be a file of root's that only root may write", copier.string());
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
      // A folder further up that the user may change: the user could rename the folders below
      // it aside and put anything at the copier's path.
      {[&] { ASSERT_EQ(::chown(root_.c_str(), USER_ID, USER_ID), 0); },
       [&] { ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0); }, installed_,
       fmt::format("The folder {} above the install folder must belong to root and be writable by root only",
                   root_.string())},
      {[&] { fs::permissions(root_, fs::perms(0775)); }, [&] { fs::permissions(root_, fs::perms(0755)); },
       installed_,
       fmt::format("The folder {} above the install folder must belong to root and be writable by root only",
                   root_.string())},
      // The copier's own file, run as root, that another user may replace.
      {[&] { ASSERT_EQ(::chown(copier.c_str(), USER_ID, USER_ID), 0); },
       [&] { ASSERT_EQ(::chown(copier.c_str(), 0, 0), 0); }, installed_, copier_refused},
      {[&] { fs::permissions(copier, fs::perms(0757)); }, [&] { fs::permissions(copier, fs::perms(0755)); },
       installed_, copier_refused},
      {[&] { fs::create_directory_symlink("tovrane", parent / "link"); },
       [&] { fs::remove(parent / "link"); }, parent / "link",
       fmt::format("The install folder {} is not the one this copier belongs to ({})",
                   (parent / "link").string(), installed_.string())},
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
  EXPECT_EQ(
      as_user(fmt::format("{} {} {} <{} 2>{}", (installed_ / "bin/tovrane-apply-update").string(),
                          signature_hex(), installed_.string(), image_.string(), (home_ / "err").string())),
      256);
  EXPECT_EQ(read_text(home_ / "err"), "tovrane-apply-update must run as root\n");
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
}

TEST_F(ApplyAsRoot, DropsGroupAndOtherWriteBitsAndRefusesWhatIsAlreadyInstalled) {
  const fs::path open = new_tree_ / "share/com.tovrane.app/open";
  fs::create_directories(open);
  write_text(open / "file", "shared\n", fs::perms(0666));
  write_text(open / "tool", "#!/bin/sh\n", fs::perms(0777));
  fs::permissions(open, fs::perms(0777));
  place_image(new_tree_);
  const fs::path record = installed_ / "share/com.tovrane.app/VERSION";
  // The tree in place is already this release, or a newer one (installed since this copier was).
  for (const std::string installed : {"0.6.18", "0.6.19"}) {
    SCOPED_TRACE(installed);
    write_text(record, installed + "\n");
    auto ran = apply(installed_);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err, fmt::format("Version 0.6.18 is not newer than the installed version {}\n", installed));
    EXPECT_EQ(read_text(record), installed + "\n");
    expect_nothing_beside();
  }
  write_text(record, "0.6.17\n");

  auto ran = apply(installed_);
  ASSERT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_EQ(read_text(record), "0.6.18\n");
  struct Case {
    const char* entry;
    fs::perms mode;
  } cases[] = {
      {"share/com.tovrane.app/open", fs::perms(0755)},
      {"share/com.tovrane.app/open/file", fs::perms(0644)},
      {"share/com.tovrane.app/open/tool", fs::perms(0755)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fs::symlink_status(installed_ / c.entry).permissions(), c.mode) << c.entry;
}

TEST_F(ApplyAsRoot, KeepsTheInstallFoldersOwnerGroupAndMode) {
  place_image(new_tree_);
  // Shared with a group (users, 100) that may read it and nothing more.
  ASSERT_EQ(::chown(installed_.c_str(), 0, 100), 0);
  fs::permissions(installed_, fs::perms(0750));
  auto ran = apply(installed_);
  ASSERT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_TRUE(same_tree(installed_, new_tree_));
  struct stat st {};
  ASSERT_EQ(::lstat(installed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  expect_nothing_beside();
}

TEST_F(ApplyAsRoot, KeepsAndNamesWhatWasWrittenIntoTheFolderAfterItsCheck) {
  place_image(new_tree_);
  // Written into bin/ of the install folder once it was checked, just before the exchange.
  env_ = {{"TOVRANE_TEST_LATE_BIN_FILE", "other-tool"}};
  auto ran = apply(installed_);
  ASSERT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_TRUE(same_tree(installed_, new_tree_));
  std::string kept;
  for (const auto& entry : fs::directory_iterator(installed_.parent_path()))
    if (entry.path().filename().string().starts_with("tovrane.kept-")) kept = entry.path().filename();
  ASSERT_EQ(kept.size(), std::string("tovrane.kept-XXXXXX").size());
  EXPECT_EQ(ran.out, fmt::format("{} held what is not the program's; kept in {}: bin/other-tool\n",
                                 installed_.string(), (installed_.parent_path() / kept).string()));
  // Only that file is left of the old tree, with the folder it lies in.
  const fs::path folder = installed_.parent_path() / kept;
  EXPECT_EQ(read_text(folder / "bin/other-tool"), "x\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    left.push_back(fs::relative(entry.path(), folder).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bin", "bin/other-tool"}));
  expect_nothing_beside({kept});
}

TEST_F(ApplyAsRoot, RefusesAnImageHoldingMoreThanTheProgramBeforeCopyingAnything) {
  struct Case {
    std::string entry, reported;
  } cases[] = {{"etc/foo.conf", "etc"}, {"bin/other-tool", "bin/other-tool"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    place_new_tree_with([&](const fs::path& tree) { write_text(tree / c.entry, "other\n"); });
    auto ran = apply(installed_);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err, fmt::format("The update holds other software ({})\n", c.reported));
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
  }
}

// The refusal of an install folder that an update must not replace as a whole.
std::string not_own(const fs::path& folder, const std::string& why) {
  return fmt::format("{} {}; an update replaces the whole folder, so install this update by hand\n",
                     folder.string(), why);
}

TEST_F(ApplyAsRoot, RefusesAFolderHoldingOtherSoftwareLeavingItAllAndInstallsIntoItsOwnLayout) {
  place_image(new_tree_);
  struct Case {
    std::vector<std::string> files;
    std::string reported;
  } cases[] = {
      // A prefix shaped like /usr/local: everything survives.
      {{"bin/other-tool", "etc/other.conf", "lib/python3.11/dist-packages/otherpkg/__init__.py",
        "share/applications/other.desktop"},
       "bin/other-tool"},
      {{"etc/other.conf"}, "etc"},
      {{"lib/python3.11/dist-packages/otherpkg/__init__.py"}, "lib/python3.11"},
      {{"share/applications/other.desktop"}, "share/applications/other.desktop"},
      {{"share/icons/hicolor/48x48/apps/other.png"}, "share/icons/hicolor/48x48"},
      {{"share/polkit-1/rules.d/50-other.rules"}, "share/polkit-1/rules.d"},
      {{".profile"}, ".profile"},
  };
  const fs::path before = root_ / "before";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    for (const auto& file : c.files) write_text(installed_ / file, file + "\n", fs::perms(0755));
    fs::remove_all(before);
    fs::copy(installed_, before, fs::copy_options::recursive);
    auto ran = apply(installed_);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err, not_own(installed_, fmt::format("holds other software ({})", c.reported)));
    EXPECT_TRUE(same_tree(installed_, before));
    for (const auto& file : c.files) EXPECT_EQ(read_text(installed_ / file), file + "\n");
    expect_nothing_beside();
    fs::remove_all(installed_);
    fs::copy(root_ / "old", installed_, fs::copy_options::recursive);
  }

  // What an install of the program puts there, all of it, is its own.
  for (const char* file :
       {"bin/tovrane-group-sentinel", "lib/shell-web-extensions/libshell-web-extension.so",
        "share/applications/com.tovrane.app.desktop", "share/icons/hicolor/scalable/apps/com.tovrane.app.svg",
        "share/polkit-1/actions/com.tovrane.app.apply-update.policy",
        "share/com.tovrane.app/runtime/lib/node_modules/x/index.js"})
    write_text(installed_ / file, "old\n");
  auto ran = apply(installed_);
  ASSERT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_TRUE(same_tree(installed_, new_tree_));
  expect_nothing_beside();
}

TEST_F(ApplyAsRoot, RefusesAFolderHoldingAMountPointAndLeavesWhatIsMountedThere) {
  place_image(new_tree_);
  // A runtime kept elsewhere, bind-mounted into the resource folder (in a mount namespace of a
  // thread of this test's own, so the machine's mounts stay as they are).
  const fs::path elsewhere = root_ / "runtime-elsewhere";
  write_text(elsewhere / "bin/node", "node\n", fs::perms(0755));
  const fs::path mount_point = installed_ / "share/com.tovrane.app/runtime";
  fs::create_directories(mount_point);
  std::string failure;
  process::RunResult ran;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(elsewhere.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure = fmt::format("no private bind mount: {}", std::strerror(errno));
      return;
    }
    ran = apply(installed_);
    ::umount2(mount_point.c_str(), MNT_DETACH);
  });
  inside.join();
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_EQ(ran.status.code(), 1);
  EXPECT_EQ(ran.err, not_own(installed_, "holds a mount point (share/com.tovrane.app/runtime)"));
  EXPECT_EQ(read_text(elsewhere / "bin/node"), "node\n");
  EXPECT_EQ(read_text(installed_ / "share/com.tovrane.app/VERSION"), "0.6.17\n");
  expect_nothing_beside();
}

TEST_F(ApplyAsRoot, RefusesAnInstallFolderHoldingAnyFolderThatOthersMayWrite) {
  place_image(new_tree_);
  // Whoever may write a folder in it could replace the program, or put files there that the
  // copier would take for the program's and delete.
  struct Case {
    fs::path folder;
    unsigned mode;
  } cases[] = {{installed_, 0777},
               {installed_, 0775},
               {installed_ / "bin", 0757},
               {installed_ / "share", 0777},
               {installed_ / "share/com.tovrane.app", 0775},
               {installed_ / "share/com.tovrane.app", 01777}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    fs::permissions(c.folder, fs::perms(c.mode));
    auto ran = apply(installed_);
    fs::permissions(c.folder, fs::perms(0755));
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(
        ran.err,
        fmt::format(
            "{} may be written by other users than its owner (mode {:04o}); make it writable by its owner only, or install this update by hand\n",
            c.folder.string(), c.mode));
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
  }
}

TEST_F(ApplyAsRoot, WhatTheCopierStartsEndsWithItWhenItIsKilled) {
  place_image(new_tree_);
  // unsquashfs played by a program that notes its process id and waits (in a mount namespace of
  // a thread of this test's own, so the machine's unsquashfs stays as it is).
  const fs::path noted = root_ / "unsquashfs.pid";
  const fs::path stand_in = root_ / "unsquashfs";
  write_text(stand_in,
             fmt::format("#!/bin/sh\necho $$ > '{}.part'\nmv '{}.part' '{}'\nexec sleep 600\n",
                         noted.string(), noted.string(), noted.string()),
             fs::perms(0755));
  std::string failure;
  std::optional<process::Child> copier;
  sys::UniqueFd image(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(stand_in.c_str(), "/usr/bin/unsquashfs", nullptr, MS_BIND, nullptr) != 0) {
      failure = fmt::format("no private bind mount: {}", std::strerror(errno));
      return;
    }
    process::SpawnOptions options;
    options.program = (installed_ / "bin/tovrane-apply-update").string();
    options.args = {signature_hex(), installed_.string()};
    options.in = process::Stdio::fd;
    options.in_fd = image.get();
    options.out = process::Stdio::null;
    options.err = process::Stdio::null;
    auto started = process::spawn(options);
    if (!started) {
      failure = started.error();
      return;
    }
    copier = std::move(*started);
  });
  inside.join();
  if (!failure.empty()) GTEST_SKIP() << failure;
  ASSERT_TRUE(copier);
  ASSERT_TRUE(wait_until([&] { return fs::exists(noted) || !process::pid_alive(copier->pid()); }));
  ASSERT_TRUE(fs::exists(noted)) << "the copier ended before it started unsquashfs";
  const pid_t unsquashfs = std::stoi(read_text(noted));
  // Held by its pidfd: readable once it has ended, and never another process that got its id.
  const sys::UniqueFd unsquashfs_end = process::exit_descriptor(unsquashfs);
  ASSERT_TRUE(unsquashfs_end);
  const sys::ScopeExit not_left(
      [&] { (void)::syscall(SYS_pidfd_send_signal, unsquashfs_end.get(), SIGKILL, nullptr, 0); });

  ASSERT_TRUE(copier->kill(SIGKILL));
  ASSERT_TRUE(copier->wait());
  pollfd ended{unsquashfs_end.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, static_cast<int>(test_support::HANG_GUARD.count())), 1)
      << "unsquashfs outlived the copier";
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
}

TEST_F(ApplyAsRoot, ACopierWithoutAKeyRefusesBeforeLookingAtWhatItIsHanded) {
  place_image(new_tree_);
  // Handed no image at all: the missing key is still the first thing it says.
  process::SpawnOptions options;
  options.program = (installed_ / "bin/tovrane-apply-update").string();
  options.args = {signature_hex(), installed_.string()};
  options.env = process::Environment::inherit();
  options.env->set("TOVRANE_TEST_WITHOUT_UPDATE_KEY", "1");
  options.in = process::Stdio::null;
  auto ran = process::run(options, 120s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.code(), 1);
  EXPECT_EQ(ran->err, "This build has no update signing key; installers cannot be verified\n");
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  expect_nothing_beside();
}

TEST_F(ApplyAsRoot, ShowsAPathThatIsNotUtf8EscapedAndInstallsIntoIt) {
  place_image(new_tree_);
  const fs::path folder = root_ / "o\xffpt" / "tovrane";
  make_install_folder(folder, "0.6.17");
  const std::string escaped = (root_ / "o\\xffpt" / "tovrane").string();
  // The path as a lossy decoding would pass it on: another folder, and told apart.
  const std::string lossy = (root_ / "o\xef\xbf\xbdpt" / "tovrane").string();
  auto ran = apply(lossy, folder);
  EXPECT_EQ(ran.status.code(), 1);
  EXPECT_EQ(ran.err, fmt::format("The install folder {} is not the one this copier belongs to ({})\n", lossy,
                                 escaped));

  ran = apply(folder, folder);
  EXPECT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_TRUE(same_tree(folder, new_tree_));
}

TEST_F(ApplyAsRoot, OpensNothingTheUserNamesAndTellsNothingOfFilesTheUserCannotRead) {
  place_image(new_tree_);
  // A folder of root's that the user cannot read, holding files of the names the copier once
  // opened beside the image (a signature of 100 bytes), reached through a link the user made.
  const fs::path secret = root_ / "secret";
  write_text(secret / "installer.squashfs", std::string(100, 's'), fs::perms(0600));
  write_text(secret / "installer.squashfs.sig", std::string(100, 's'), fs::perms(0600));
  fs::permissions(secret, fs::perms(0700));
  const fs::path link = home_ / "via";
  fs::create_directory_symlink(secret, link);
  const std::string named = (link / "installer.squashfs").string();
  const std::string usage = "The signature must be 128 hexadecimal digits\n";

  // The user's side opens the image with the user's rights: the redirection fails before the
  // copier runs.
  EXPECT_NE(
      as_user(fmt::format("{} {} {} <{} 2>/dev/null", (installed_ / "bin/tovrane-apply-update").string(),
                          signature_hex(), installed_.string(), named)),
      0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"a path where the signature goes", {named, installed_.string()}, usage},
      {"a signature too short", {signature_hex().substr(2), installed_.string()}, usage},
      {"a signature that is not hexadecimal", {std::string(128, 'g'), installed_.string()}, usage},
      {"an image path where the install folder goes",
       {signature_hex(), named},
       fmt::format("The install folder {} is not the one this copier belongs to ({})\n", named,
                   installed_.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = apply(installed_, {}, c.args);
    EXPECT_EQ(ran.status.code(), 1);
    EXPECT_EQ(ran.err, c.error);
    EXPECT_EQ(ran.err.find("100"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("Invalid signature"), std::string::npos) << ran.err;
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_nothing_beside();
  }
  // What the user could hand over instead of a file it cannot open: a pipe fed by its own
  // failed attempt to read the file.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  sys::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  write_end.reset();
  auto ran = apply(installed_, {}, std::nullopt, read_end.get());
  EXPECT_EQ(ran.status.code(), 1);
  EXPECT_EQ(ran.err, "Failed to open installer: not a regular file\n");
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
}

TEST_F(ApplyAsRoot, AnotherUsersLockOnTheFolderAboveDoesNotBlockIt) {
  place_image(new_tree_);
  const fs::path parent = installed_.parent_path();
  // The user locks the folder that holds the install folder, for as long as it likes.
  process::SpawnOptions options;
  options.program = "setpriv";
  options.args = {fmt::format("--reuid={}", USER_ID),
                  fmt::format("--regid={}", USER_ID),
                  "--clear-groups",
                  "--",
                  "flock",
                  "-n",
                  parent.string(),
                  "sleep",
                  "600"};
  options.new_process_group = true;
  auto holder = process::spawn(options);
  ASSERT_TRUE(holder) << holder.error();
  sys::UniqueFd probe(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto taken = [&] {
    if (::flock(probe.get(), LOCK_EX | LOCK_NB) != 0) return true;
    ::flock(probe.get(), LOCK_UN);
    return false;
  };
  EXPECT_TRUE(wait_until(taken)) << "the user's lock was never taken";

  auto ran = apply(installed_);
  (void)holder->end({});
  EXPECT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_TRUE(same_tree(installed_, new_tree_));
  expect_nothing_beside();
}

TEST_F(ApplyAsRoot, WorksBesideTheInstallFolderWhileAGroupMayChangeEverythingInTmp) {
  // A /tmp of this test's own (a mount namespace on a thread of its own, so the other tests
  // keep the machine's): group-writable without the sticky bit, with an ordinary user of that
  // group renaming and replacing every entry of it it finds while the copier runs.
  constexpr gid_t GROUP_ID = 4242;
  place_image(new_tree_);
  const fs::path log = home_ / "seen";
  const fs::path stop = home_ / "stop";
  write_text(log, "");
  give_to_user(home_);
  std::string failure;
  process::RunResult ran;
  const std::string DECOY = "/tmp/tovrane-decoy";
  const bool in_tmp = root_.string().starts_with("/tmp/");
  bool swapped = false;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = "no private mount namespace";
      return;
    }
    // Opened in the new namespace (a bind mount takes its source from there), before the new
    // /tmp hides it (when the fixture lies in /tmp).
    sys::UniqueFd fixture(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string options = fmt::format("mode=0775,gid={}", GROUP_ID);
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0 ||
        (in_tmp &&
         (::mkdir(root_.c_str(), 0755) != 0 || ::mount(fmt::format("/proc/self/fd/{}", fixture.get()).c_str(),
                                                       root_.c_str(), nullptr, MS_BIND, nullptr) != 0))) {
      failure = fmt::format("no private /tmp: {}", std::strerror(errno));
      return;
    }
    process::SpawnOptions racer;
    racer.program = "setpriv";
    racer.args = {
        fmt::format("--reuid={}", USER_ID),
        fmt::format("--regid={}", USER_ID),
        fmt::format("--groups={}", GROUP_ID),
        "--",
        "sh",
        "-c",
        fmt::format("while [ ! -e '{0}' ]; do for e in /tmp/* /tmp/.[!.]*; do case \"$e\" in "
                    "*.moved|'{1}') ;; *tovrane*) echo \"$e\" >> '{2}'; "
                    "mv \"$e\" \"$e.moved\" 2>/dev/null && mkdir \"$e\" 2>/dev/null;; esac; done; done",
                    stop.string(), root_.string(), log.string())};
    racer.new_process_group = true;
    // Root's, as the copier's work folder once was: the user must be able to swap it.
    write_text(DECOY, "root's\n", fs::perms(0600));
    auto child = process::spawn(racer);
    if (!child) {
      failure = child.error();
      return;
    }
    ran = apply(installed_);
    write_text(stop, "");
    if (auto ended = child->wait_for(std::chrono::milliseconds(60'000)); !ended || !*ended) {
      (void)child->end({});
    }
    swapped = fs::is_directory(DECOY) && fs::exists(DECOY + ".moved");
    if (in_tmp) ::umount2(root_.c_str(), MNT_DETACH);
    ::umount2("/tmp", MNT_DETACH);
  });
  inside.join();
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_EQ(ran.status.code(), 0) << ran.err;
  EXPECT_TRUE(same_tree(installed_, new_tree_));
  EXPECT_TRUE(swapped) << "the user could not swap a root-owned entry of /tmp";
  std::istringstream seen(read_text(log));
  for (std::string line; std::getline(seen, line);) EXPECT_EQ(line, DECOY) << "the copier used /tmp";
  EXPECT_EQ(
      run_shell(fmt::format("test -z \"$(find '{}' ! -user root -o -perm /6000)\"", installed_.string())), 0);
  expect_nothing_beside();
}

}  // namespace
