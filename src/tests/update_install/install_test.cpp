// Installing a signed squashfs image over a fixture install folder with the real unsquashfs,
// mksquashfs and the update copier, and fake pkexec and xdg-open on PATH: the swap, the refusal
// of bad signatures, argv-only elevation, the steps' failures, and serialised installs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "common/unique_fd.hpp"
#include "support.hpp"
#include "update/install/install.hpp"
#include "update/install/replace_folder.hpp"
#include "update/install/running_executable.hpp"
#include "update/signature.hpp"

namespace {
using namespace install_test;
using namespace std::chrono_literals;

// The signature and the resume record lie beside the image under this whole name with `.sig` or
// `.resume.json` appended, so a test that moves or removes the image must think of all three.
constexpr const char* IMAGE_NAME = "Tovrane_0.6.18_linux_amd64.squashfs";

// The refusal of an install folder holding `folder`, which others than its owner may write.
std::string others_may_write(const fs::path& folder, unsigned mode) {
  // The mode is padded to four octal digits, so 0777 reads "0777" and 0775 reads "0775".
  return fmt::format(
      "{} may be written by other users than its owner (mode {:04o}); make it writable by its owner only, or install this update by hand",
      folder.string(), mode);
}

// Every test gets a tree of its own below root_: the install folder at 0.6.17, `old` as an
// untouched copy of it, `new` as the 0.6.18 tree, and a signed image of `new` under updates/. A
// test runs install() and then compares the install folder with `old` (nothing changed) or `new`
// (swapped).
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    installed_ = root_ / "opt/tovrane";
    make_install_folder(installed_, "0.6.17");
    // Copied before any install runs, so that comparing with it later shows whether a refused
    // install changed the folder.
    fs::copy(installed_, root_ / "old", fs::copy_options::recursive);
    make_install_folder(root_ / "new", "0.6.18", Copier::stand_in);  // only ever installed
    // Only the new tree holds this file, so finding it in the install folder shows that the new
    // tree arrived there.
    write_text(root_ / "new/share/com.tovrane.app/marker", "new tree\n");
    image_ = root_ / "updates" / IMAGE_NAME;
    fs::create_directories(image_.parent_path());
    // This also leaves the image's signature beside it, which the tests read or remove. A test
    // that changes `new` must call it again, or the image still holds the earlier tree.
    make_image(root_ / "new", "tovrane-0.6.18", image_, root_);
    // Stands for what a download leaves beside the image, so the tests can see that it goes away
    // together with the image.
    write_text(fs::path(image_.string() + ".resume.json"), "{}", fs::perms(0600));

    // A temporary folder of the test's own, so that expect_detached can demand that it be empty.
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "home");
    write_text(root_ / "fake-bin/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_LOG_DIR/xdg-open.args\"\n", fs::perms(0755));
    // The fake logs each argument on a line of its own, then works in one of two ways. With
    // FAKE_PKEXEC_RUN set it becomes the given command, which inherits standard input and whose
    // exit code is passed on. Otherwise it stores its standard input, prints a refusal and exits
    // with FAKE_PKEXEC_EXIT, or 127 when that is unset. The arguments are appended over several
    // runs, while the stored input is overwritten.
    write_text(root_ / "fake-bin/pkexec",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_LOG_DIR/pkexec.args\"; done\n"
               "if [ -n \"$FAKE_PKEXEC_RUN\" ]; then exec \"$@\"; fi\n"
               "cat > \"$FAKE_LOG_DIR/pkexec.stdin\"\n"
               "echo 'Error executing command as another user: Not authorized' >&2\n"
               "exit \"${FAKE_PKEXEC_EXIT:-127}\"\n",
               fs::perms(0755));
    // The list is built in full before the first variable is set, so PATH here is the caller's own
    // with the fakes put in front. The real tools stay reachable behind them.
    for (auto [name, value] : {std::pair<const char*, std::string>{"TMPDIR", (root_ / "tmp").string()},
                               {"HOME", (root_ / "home").string()},
                               {"FAKE_LOG_DIR", root_.string()},
                               {"PATH", (root_ / "fake-bin").string() + ":" + std::getenv("PATH")}}) {
      env_.set(name, value);
    }
    // Values from the caller's environment would switch the fake pkexec to its other mode or exit
    // code; without them it refuses with 127.
    env_.unset("FAKE_PKEXEC_RUN");
    env_.unset("FAKE_PKEXEC_EXIT");
  }
  // The hook outlives the fixture object, so it is cleared here, or the next test's install would
  // run it.
  void TearDown() override { update::testing::set_before_exchange({}); }

  // Both outcomes become JSON: an error is a plain string, a result is an object. Indexing the
  // string form by key throws, so a test that may get an error must compare the whole value or ask
  // is_object() first.
  nlohmann::ordered_json install(const std::expected<fs::path, std::string>& executable) {
    auto result = update::install_update_image(image_, executable);
    if (!result) return nlohmann::ordered_json(result.error());
    return update::to_json(*result);
  }
  // Built from installed_ on each call, so it follows the install folder when a test has moved it.
  fs::path executable() const { return installed_ / "bin/tovrane"; }

  // Moves the install folder to `relative` inside a folder of root's alone (the copier's road
  // requires every folder from / down to it to be root's); false when there is none.
  bool install_in_root_held_folder(const fs::path& relative = "opt/tovrane") {
    // Nothing is changed until the folder is known to exist, so on false the fixture still points
    // at its first install folder and the test can skip.
    auto held = root_held_folder();
    if (!held) return false;
    held_.emplace("tovrane-test", *held);
    // Without write permission for group and others, which the checks on the folders above the
    // install folder demand. Tests that want a refusal loosen the modes themselves.
    fs::permissions(held_->path(), fs::perms(0755));
    // The new install folder is built as the same version as the first, so `old` still serves as
    // the tree to compare with.
    installed_ = held_->path() / relative;
    make_install_folder(installed_, "0.6.17");
    return true;
  }

  // Nothing unpacked is left in the temporary folder, and no staged copy beside the install
  // (only its lock file).
  void expect_detached() const {
    // This looks in the folder made by SetUp, not at the present TMPDIR; a test that sets another
    // TMPDIR has to check that one itself.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the unpacked folder is left over";
    // Anything else beside the install folder fails this, a `tovrane.kept-` folder too, so tests
    // that expect one count the entries themselves or remove it first. The lock file may be there
    // but need not be.
    for (const auto& entry : fs::directory_iterator(installed_.parent_path()))
      EXPECT_TRUE(entry.path() == installed_ || entry.path() == lock_file())
          << "left beside the install folder";
  }
  fs::path lock_file() const { return installed_.parent_path() / ".tovrane.update.lock"; }
  bool opener_called() const {
    // The opener is started without waiting for it: its log comes when it has run.
    return wait_until([&] { return fs::exists(root_ / "xdg-open.args"); });
  }

  // Members are destroyed in reverse order: the environment first, then the paths, and the folders
  // they name last.
  TempDir dir_;
  std::optional<TempDir> held_;
  fs::path root_, installed_, image_;
  test_support::ScopedEnv env_;
};

TEST_F(Install, ReplacesTheInstallFolderAndRemovesTheDownload) {
  // An unpack folder that an install interrupted by a crash left, with a read-only folder in it.
  write_text(root_ / "tmp/tovrane_update_mount.Stale1/image/tovrane/bin/tovrane", "old");
  // Without write permission on a folder, an ordinary user cannot delete what is in it, so
  // clearing this leftover takes a change of mode first.
  fs::permissions(root_ / "tmp/tovrane_update_mount.Stale1/image/tovrane", fs::perms(0555));
  auto result = install(executable());
  // Comparing the whole text also shows that no further key, such as `kept` or `failure_detail`,
  // is in the result. The order of the keys counts, as ordered_json keeps the order of insertion.
  EXPECT_EQ(result.dump(), R"({"auto_installed":true,"message":"Update installed, restarting..."})");
  EXPECT_TRUE(same_tree(installed_, root_ / "new"));
  EXPECT_EQ(read_text(installed_ / "share/com.tovrane.app/marker"), "new tree\n");
  EXPECT_FALSE(fs::exists(image_));
  EXPECT_FALSE(fs::exists(image_.string() + ".resume.json"));
  EXPECT_FALSE(fs::exists(image_.string() + ".sig"));
  // The stale unpack folder lay in the same temporary folder, so this covers its removal as well
  // as that of the install's own.
  expect_detached();
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
}

TEST_F(Install, ATamperedOrUnsignedImageIsDeletedUnopenedAndChangesNothing) {
  for (bool tamper : {true, false}) {
    SCOPED_TRACE(tamper ? "one byte changed" : "no signature");
    // The first round ends with the image deleted. Without a new one the second round would fail
    // with "Downloaded file not found" and never reach the signature check.
    if (!fs::exists(image_)) make_image(root_ / "new", "tovrane-0.6.18", image_, root_);
    write_text(fs::path(image_.string() + ".resume.json"), "{}", fs::perms(0600));
    if (tamper) {
      auto bytes = read_text(image_);
      // Flips the lowest bit of the middle byte. The size stays the same and the signature file is
      // untouched, so only the check of the content can notice.
      bytes[bytes.size() / 2] ^= 0x01;
      write_text(image_, bytes);
    } else {
      fs::remove(update::signature_path_for(image_));
    }
    auto result = install(executable());
    EXPECT_EQ(result["auto_installed"], false);
    EXPECT_EQ(result["failure_detail"]["step"], "verify_signature");
    // An image that fails the check is not handed on for an install by hand either, unlike one
    // refused at locate_bundle.
    EXPECT_EQ(result["fallback_opened"], false);
    // contains() leaves the result as it is, whereas indexing a missing key would add it with a
    // null value.
    EXPECT_FALSE(result.contains("fallback_open_error"));
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    EXPECT_FALSE(fs::exists(image_));
    EXPECT_FALSE(fs::exists(image_.string() + ".resume.json"));
    expect_detached();
  }
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args")) << "the opener is started before the result returns";
}

// The install folder's parent cannot be written: a read-only bind mount in a mount namespace of
// this thread (as root), else a folder without write permission.
class ReadOnlyFolder {
 public:
  // Root is not held back by permission bits, so for root only a read-only mount makes writes
  // fail. The constructor throws when the system allows no such mount, and the tests then skip.
  explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms(0555));
      return;
    }
    // The order matters: first a mount namespace for this thread, then every mount in it made
    // private so that nothing spreads to the rest of the system, then the folder bound onto itself
    // to become a mount of its own. Processes started from this thread inherit the namespace and
    // see the folder as read-only too.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("no private mount namespace");
    mounted_ = true;
    // The first bind ignores a read-only flag, so it takes this second call on the existing mount.
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      throw std::runtime_error("read-only remount failed");
  }
  // Writing is possible again afterwards, which the undo steps of the tests and the removal of the
  // temporary folder need.
  ~ReadOnlyFolder() {
    if (mounted_)
      ::umount2(folder_.c_str(), MNT_DETACH);
    else
      fs::permissions(folder_, fs::perms(0755));
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(Install, ElevationHandsOverTheVerifiedImageAndItsSignatureAndReadsExit126AsCancelled) {
  // The private copy of the image lies under TMPDIR, whose name is a shell command that creates
  // $HOME/pwned (a name holds no slash, so `cd` goes home first).
  const fs::path tmp = root_ / "a'$(cd;touch pwned)'";
  fs::create_directories(tmp);
  env_.set("TMPDIR", tmp);
  if (!install_in_root_held_folder()) GTEST_SKIP() << "no folder of root's alone to install into";
  // An optional, because the constructor may throw inside the try block while the folder must stay
  // read-only until the test ends. It is destroyed before the fixture's folders are.
  std::optional<ReadOnlyFolder> read_only;
  try {
    read_only.emplace(installed_.parent_path());
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }

  env_.set("FAKE_PKEXEC_RUN", "1");  // runs the real copier, which cannot write here either
  auto result = install(executable());
  EXPECT_EQ(result["auto_installed"], false);
  EXPECT_EQ(result["failure_detail"]["step"], "copy_and_elevate");
  // The fake replaces itself with the copier, so this 1 is the copier's own exit code.
  EXPECT_EQ(result["failure_detail"]["exit_code"], 1);
  // The program, the image's signature in hexadecimal and the install folder; the image itself
  // is the copier's standard input.
  std::string signature;
  // As unsigned char a byte such as 0xff gives "ff"; a signed char would be formatted as a
  // negative number. The padding keeps two digits for each byte, so 0x0a gives "0a".
  for (unsigned char byte : read_text(image_.string() + ".sig")) signature += fmt::format("{:02x}", byte);
  // With one line for each argument, the equal text also shows that there were exactly three, and
  // that no path in the temporary folder was among them.
  EXPECT_EQ(read_text(root_ / "pkexec.args"), (installed_ / "bin/tovrane-apply-update").string() + "\n" +
                                                  signature + "\n" + installed_.string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "home/pwned"));
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  expect_detached();
  EXPECT_TRUE(fs::is_empty(tmp)) << "the unpacked folder is left over";
  EXPECT_TRUE(fs::exists(image_)) << "a failed install keeps the image for a manual install";
  EXPECT_TRUE(opener_called());

  // The second round needs no new image, as the failed first one kept it. The fake now refuses by
  // itself, storing its standard input instead of running the copier.
  env_.unset("FAKE_PKEXEC_RUN");
  env_.set("FAKE_PKEXEC_EXIT", "126");
  result = install(executable());
  EXPECT_EQ(result["failure_detail"]["step"], "copy_and_elevate");
  EXPECT_EQ(result["failure_detail"]["exit_code"], 126);
  EXPECT_EQ(result["failure_detail"]["user_cancelled"], true);
  EXPECT_EQ(result["fallback_opened"], true);
  EXPECT_EQ(read_text(root_ / "pkexec.stdin"), read_text(image_))
      << "the image is handed over as standard input";
  // rfind from position 0 finds only a match at the very start, so this checks the beginning of
  // the message and leaves the text in the brackets open.
  EXPECT_EQ(result["message"].get<std::string>().rfind("Auto-install failed at copy_and_elevate (", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "home/pwned"));
  expect_detached();
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(Install, ElevationPassesPathsAsTheirBytesAndNamesAMissingPkexec) {
  // An install folder whose name is not UTF-8, in a folder this user cannot write.
  if (!install_in_root_held_folder("o\xffpt/tovrane"))
    GTEST_SKIP() << "no folder of root's alone to install into";
  std::optional<ReadOnlyFolder> read_only;
  try {
    read_only.emplace(installed_.parent_path());
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  auto result = install(executable());
  EXPECT_EQ(result["failure_detail"]["step"], "copy_and_elevate");
  // The fake's exit code when the test sets none.
  EXPECT_EQ(result["failure_detail"]["exit_code"], 127);
  std::string signature;
  for (unsigned char byte : read_text(image_.string() + ".sig")) signature += fmt::format("{:02x}", byte);
  // The arguments hold the raw byte 0xff, unlike the messages further down, which show it as the
  // four characters \xff. JSON text must be UTF-8, so the raw byte could not be written out there.
  EXPECT_EQ(read_text(root_ / "pkexec.args"), (installed_ / "bin/tovrane-apply-update").string() + "\n" +
                                                  signature + "\n" + installed_.string() + "\n");

  // No pkexec on PATH (only the opener and unsquashfs).
  fs::remove(root_ / "fake-bin/pkexec");
  // A folder with a single link instead of /usr/bin, where a real pkexec may be installed and
  // would be found.
  fs::create_directories(root_ / "tools");
  fs::create_symlink("/usr/bin/unsquashfs", root_ / "tools/unsquashfs");
  env_.set("PATH", (root_ / "fake-bin").string() + ":" + (root_ / "tools").string());
  result = install(executable());
  EXPECT_EQ(result["failure_detail"]["step"], "copy_and_elevate");
  // No process was started, so there is no exit code; the reason is in command_error instead.
  EXPECT_EQ(result["failure_detail"]["exit_code"], nullptr);
  // The message names the folder that holds the install folder, since that is where the swap has
  // to write.
  EXPECT_EQ(
      result["failure_detail"]["command_error"],
      fmt::format(
          "{}/o\\xffpt cannot be written without administrator rights, and pkexec, which asks for them, could not be started (spawn failed: No such file or directory)",
          held_->path().string()));
  EXPECT_EQ(result["fallback_opened"], true);
  EXPECT_TRUE(fs::exists(image_));
  expect_detached();
}

TEST_F(Install, OnThePkexecRoadRefusesBeforeAnyPasswordIsAsked) {
  // The install folder of root's, in a folder of root's, below a folder of the user's own.
  if (!install_in_root_held_folder("user/apps/tovrane"))
    GTEST_SKIP() << "no folder of root's alone to install into";
  const fs::path user_folder = held_->path() / "user";
  const fs::path parent = installed_.parent_path();
  const fs::path copier = installed_ / "bin/tovrane-apply-update";
  const auto not_own = [&](const std::string& why) {
    return fmt::format("{} {}; an update replaces the whole folder, so install this update by hand",
                       installed_.string(), why);
  };
  // `where` tells the two messages apart: "that holds" for the direct parent of the install
  // folder, "above" for a folder further up.
  const auto must_be_root = [](const fs::path& folder, const char* where) {
    return fmt::format("The folder {} {} the install folder must belong to root and be writable by root only",
                       folder.string(), where);
  };
  // Sets user and group alike. An ASSERT in a lambda leaves only the lambda, so a failed chown is
  // reported but the test goes on.
  const auto give = [](const fs::path& path, uid_t uid) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0); };
  // Each case breaks one condition and restores it, so the next case starts from a folder that
  // would pass and its error can come only from its own change.
  struct Case {
    std::function<void()> prepare, undo;
    std::string error;
  } cases[] = {
      // A folder above that the user may change: it could rename `apps` aside and put a program
      // of its own at the copier's path.
      {[&] { give(user_folder, 65534); }, [&] { give(user_folder, 0); }, must_be_root(user_folder, "above")},
      {[&] { fs::permissions(user_folder, fs::perms(0775)); },
       [&] { fs::permissions(user_folder, fs::perms(0755)); }, must_be_root(user_folder, "above")},
      {[&] { give(parent, 65534); }, [&] { give(parent, 0); }, must_be_root(parent, "that holds")},
      {[&] { give(copier, 65534); }, [&] { give(copier, 0); },
       fmt::format("The update copier {} must be a file of root's that only root may write",
                   copier.string())},
      // What the copier would refuse as root, refused before pkexec asks for a password.
      {[&] { give(installed_, 65534); }, [&] { give(installed_, 0); }, not_own("belongs to another user")},
      {[&] { give(installed_ / "share/com.tovrane.app", 65534); },
       [&] { give(installed_ / "share/com.tovrane.app", 0); },
       not_own("holds share/com.tovrane.app, a folder of another user")},
      // Another user could write files into it that the copier would take for the program's.
      {[&] { fs::permissions(installed_ / "share/com.tovrane.app", fs::perms(0777)); },
       [&] { fs::permissions(installed_ / "share/com.tovrane.app", fs::perms(0755)); },
       others_may_write(installed_ / "share/com.tovrane.app", 0777)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Has to come before the folder is made read-only, as changes of owner or mode below a
    // read-only mount fail.
    c.prepare();
    nlohmann::ordered_json result;
    try {
      // The read-only mount ends with the try block, before undo() has to write. install() is
      // called inside it so that the swap would need elevation.
      ReadOnlyFolder read_only(parent);
      result = install(executable());
    } catch (const std::exception& e) {
      // Put back on the way out as well, so that a skipped test leaves nothing changed.
      c.undo();
      GTEST_SKIP() << e.what();
    }
    c.undo();
    EXPECT_EQ(result["failure_detail"]["step"], "locate_bundle");
    EXPECT_EQ(result["failure_detail"]["command_error"], c.error);
    EXPECT_EQ(result["fallback_opened"], true);
    // The file is not removed between the cases, so its absence speaks for all the rounds so far.
    EXPECT_FALSE(fs::exists(root_ / "pkexec.args")) << "pkexec was asked";
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_detached();
  }
}

TEST_F(Install, KeepsAndNamesWhatWasWrittenIntoTheFolderAfterItsCheck) {
  // Written into bin/ of the install folder once it was checked, just before the exchange.
  update::testing::set_before_exchange([](int installed) {
    sys::UniqueFd bin(::openat(installed, "bin", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_EXCL makes the write fail if the file already exists, so it is certain that the file was
    // added after the check.
    sys::UniqueFd file(::openat(bin.get(), "other-tool", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "x\n", 2), 2);
  });
  auto result = install(executable());
  EXPECT_EQ(result["auto_installed"], true) << result;
  EXPECT_TRUE(same_tree(installed_, root_ / "new"));
  const fs::path parent = installed_.parent_path();
  std::string kept;
  // The suffix differs from run to run, so the folder is found by its prefix. The size check that
  // follows demands exactly six characters after it, and fails on an empty name when nothing was
  // kept.
  for (const auto& entry : fs::directory_iterator(parent))
    if (entry.path().filename().string().starts_with("tovrane.kept-")) kept = entry.path().filename();
  ASSERT_EQ(kept.size(), std::string("tovrane.kept-XXXXXX").size());
  EXPECT_EQ(result["kept"], fmt::format("{} held what is not the program's; kept in {}: bin/other-tool",
                                        installed_.string(), (parent / kept).string()));
  EXPECT_EQ(read_text(parent / kept / "bin/other-tool"), "x\n");
  // The walk counts folders as well as files: `bin` and `bin/other-tool` make 2. Any file of the
  // program left behind would raise the number.
  std::size_t left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(parent / kept)) {
    (void)entry;
    ++left;
  }
  EXPECT_EQ(left, 2u) << "only bin/other-tool is left of the old tree";
}

TEST_F(Install, AnImageHoldingMoreThanTheProgramIsRefusedAtFindAppBeforeAnythingIsCopied) {
  write_text(root_ / "new/etc/foo.conf", "other\n");
  // Built and signed again with the extra file inside, so the signature is good and the refusal
  // comes from the content alone.
  make_image(root_ / "new", "tovrane-0.6.18", image_, root_);
  auto result = install(executable());
  EXPECT_EQ(result["auto_installed"], false);
  EXPECT_EQ(result["failure_detail"]["step"], "find_app");
  EXPECT_EQ(result["failure_detail"]["command_error"], "The update holds other software (etc)");
  EXPECT_EQ(result["fallback_opened"], true);
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  // The image is kept and handed to the opener here, whereas one that is not newer is refused at
  // the same step but deleted.
  EXPECT_TRUE(fs::exists(image_));
  expect_detached();
}

TEST_F(Install, AMissingDownloadIsNamedEscaped) {
  // Nothing exists at this path. The install ends with an error instead of a result, so the
  // comparison is with a JSON string and no step is named.
  image_ = root_ / "o\xffpt" / IMAGE_NAME;
  EXPECT_EQ(install(executable()),
            nlohmann::ordered_json(
                fmt::format("Downloaded file not found: {}/o\\xffpt/{}", root_.string(), IMAGE_NAME)));
}

TEST_F(Install, RefusesAFolderThatIsNotWhollyItsOwnAndHandsTheImageOn) {
  // Both this wording and that of others_may_write end by sending the user to an install by hand,
  // which is why every case also expects the opener.
  const auto not_own = [&](const std::string& why) {
    return fmt::format("{} {}; an update replaces the whole folder, so install this update by hand",
                       installed_.string(), why);
  };
  const auto give_away = [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); };
  struct Case {
    std::function<void()> prepare;
    std::string error;
    bool needs_root = false;
  } cases[] = {
      // Installed into ~/.local: the user's keyrings and trash, another tool, Python packages.
      {[&] {
         for (const char* file : {"bin/other-tool", "lib/python3.11/site-packages/pkg/__init__.py",
                                  "share/keyrings/login.keyring", "share/Trash/files/thesis.odt"})
           write_text(installed_ / file, file);
       },
       not_own("holds other software (bin/other-tool)")},
      {[&] { write_text(installed_ / "share/Trash/files/thesis.odt", "thesis"); },
       not_own("holds other software (share/Trash)")},
      {[&] { fs::permissions(installed_, fs::perms(0777)); }, others_may_write(installed_, 0777)},
      {[&] { fs::permissions(installed_ / "share", fs::perms(0775)); },
       others_may_write(installed_ / "share", 0775)},
      // Swapped out, the old tree could not be removed by this user.
      {[&] { give_away(installed_); }, not_own("belongs to another user"), true},
      {[&] { give_away(installed_ / "share/com.tovrane.app"); },
       not_own("holds share/com.tovrane.app, a folder of another user"), true},
  };
  const fs::path before = root_ / "before";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Giving a file to another user takes root's rights, so without them these cases are passed
    // over and the others still run.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each round starts from a fresh copy, so the foreign files and modes of one case do not leak
    // into the next.
    fs::remove_all(installed_);
    fs::copy(root_ / "old", installed_, fs::copy_options::recursive);
    c.prepare();
    fs::remove_all(before);
    // Taken after prepare(), so the comparison also covers the foreign files: the refusal must
    // leave them in place, not only the program's own.
    fs::copy(installed_, before, fs::copy_options::recursive);
    auto result = install(executable());
    EXPECT_EQ(result["auto_installed"], false);
    EXPECT_EQ(result["failure_detail"]["step"], "locate_bundle");
    EXPECT_EQ(result["failure_detail"]["command_error"], c.error);
    EXPECT_EQ(
        result["message"],
        fmt::format("Auto-install failed at locate_bundle ({}). Installer opened, please install manually.",
                    c.error));
    EXPECT_EQ(result["fallback_opened"], true);
    EXPECT_TRUE(same_tree(installed_, before));
    EXPECT_TRUE(fs::exists(image_)) << "kept for the install by hand";
    expect_detached();
  }
  EXPECT_TRUE(opener_called());
}

TEST_F(Install, AProgramOutsideAnInstallFolderFailsAtLocateBundleAndWritesNothing) {
  // The build's program lies in `src`, not in the `bin` of an install tree, so no install folder
  // can be derived from its path.
  auto result = install(binary_dir() / "src/tovrane");
  EXPECT_EQ(result["auto_installed"], false);
  EXPECT_EQ(result["failure_detail"]["step"], "locate_bundle");
  EXPECT_EQ(result["failure_detail"]["exit_code"], nullptr);
  EXPECT_EQ(result["fallback_opened"], true);
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  EXPECT_TRUE(fs::exists(image_));
  expect_detached();
  EXPECT_FALSE(fs::exists(binary_dir() / "src/share")) << "nothing written beside the build's program";
}

TEST_F(Install, AnUnreadableProgramPathFailsAtLocateBundle) {
  // The lookup of the program's path is passed in as an expected value, so its failure can be
  // given directly. The install reports it as a failed step with a prefix, not as an error of its
  // own.
  auto result = install(std::unexpected(std::string("No such file or directory")));
  EXPECT_EQ(result["failure_detail"]["step"], "locate_bundle");
  EXPECT_EQ(result["failure_detail"]["command_error"],
            "Failed to get current exe path: No such file or directory");
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  expect_detached();
}

TEST_F(Install, AnImageWithoutAnInstallTreeFailsAtFindAppAndIsDetached) {
  fs::remove(root_ / "new/bin/tovrane");
  // The image is properly signed, so it gets past the signature check and is unpacked before the
  // missing program is noticed; the unpacked folder must then be removed.
  make_image(root_ / "new", "tovrane-0.6.18", image_, root_);
  auto result = install(executable());
  EXPECT_EQ(result["failure_detail"]["step"], "find_app");
  EXPECT_EQ(result["failure_detail"]["command_error"], "No install folder found in image");
  expect_detached();
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
}

TEST_F(Install, AnUnpackFailureIsCutTo500BytesAtACharacterBoundaryAndDetached) {
  // One byte, then two-byte characters: byte 500 is the second byte of a character.
  std::string noise = "x";
  while (noise.size() < 600) noise += "\xC3\xA9";
  // Makes a folder at its fourth argument before it fails, so there is something to clean up. The
  // text goes to standard error, from which command_error is taken.
  write_text(root_ / "fake-unsquashfs/unsquashfs",
             fmt::format("#!/bin/sh\nmkdir -p \"$4\"; printf '%s' '{}' >&2; exit 1\n", noise),
             fs::perms(0755));
  // PATH already begins with the fake tools of SetUp, so this only puts the failing unsquashfs
  // ahead of them; the fake opener is still found.
  env_.set("PATH", (root_ / "fake-unsquashfs").string() + ":" + std::getenv("PATH"));
  auto result = install(executable());
  EXPECT_EQ(result["failure_detail"]["step"], "mount_dmg");
  EXPECT_EQ(result["failure_detail"]["exit_code"], 1);
  auto error = result["failure_detail"]["command_error"].get<std::string>();
  EXPECT_EQ(error, noise.substr(0, 499));
  expect_detached();
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
}

TEST_F(Install, UnpacksIntoTheFolderItHoldsWhateverItsPathLeadsTo) {
  // Before unpacking, the unpack folder is moved away and a link to another folder put at its
  // name: unsquashfs still unpacks into the folder the install holds, and nothing through the link.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The loop leaves the last match in `d`, and the fresh temporary folder holds just one. A failed
  // move or link exits with 99, so the install would fail visibly instead of passing without the
  // exchange. The real tool is called by its full path, since a lookup on PATH would find this
  // script again.
  write_text(root_ / "fake-unsquashfs/unsquashfs",
             fmt::format("#!/bin/sh\n"
                         "for d in \"$TMPDIR\"/tovrane_update_mount.*; do :; done\n"
                         "mv \"$d\" \"$d.moved\" && ln -s '{}' \"$d\" || exit 99\n"
                         "exec /usr/bin/unsquashfs \"$@\"\n",
                         elsewhere.string()),
             fs::perms(0755));
  env_.set("PATH", (root_ / "fake-unsquashfs").string() + ":" + std::getenv("PATH"));
  auto result = install(executable());
  EXPECT_EQ(result["auto_installed"], true) << result;
  EXPECT_TRUE(same_tree(installed_, root_ / "new"));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "unpacked through the link";
}

TEST_F(Install, AnImageWhoseVersionIsNotNewerIsRefusedAtFindAppAndDeletedUnopened) {
  // The image's file name says 0.6.18 in every case, so the refusals show that the record inside
  // the tree decides. 0.6.9 is older because 9 is less than 17 as a number, though it sorts later
  // as text, and 0.6.17-rc.1 comes before its release. A line end after the version is accepted
  // and left out of the message.
  struct Case {
    std::optional<std::string> record;  // none: the tree has no version record
    std::string error;
  } cases[] = {
      {"0.6.17\n", "Version 0.6.17 is not newer than the running version 0.6.17"},
      {"0.6.9", "Version 0.6.9 is not newer than the running version 0.6.17"},
      {"0.6.17-rc.1\n", "Version 0.6.17-rc.1 is not newer than the running version 0.6.17"},
      {"latest\n", "The update's version record is not a version: latest"},
      {std::nullopt, "The update has no version record: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.record)
      write_text(root_ / "new/share/com.tovrane.app/VERSION", *c.record);
    else
      fs::remove(root_ / "new/share/com.tovrane.app/VERSION");
    // Needed in each round, both to carry the changed record and because the round before deleted
    // its image.
    make_image(root_ / "new", "tovrane-0.6.18", image_, root_);
    auto result = install(executable());
    EXPECT_EQ(result["auto_installed"], false);
    EXPECT_EQ(result["failure_detail"]["step"], "find_app");
    EXPECT_EQ(result["failure_detail"]["command_error"], c.error);
    EXPECT_EQ(result["fallback_opened"], false);
    EXPECT_FALSE(fs::exists(image_));
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    expect_detached();
  }
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
}

TEST_F(Install, WhatKilledInstallsLeftBesideTheInstallFolderIsClearedFirstKeepingWhatIsNotTheirs) {
  const fs::path parent = installed_.parent_path();
  // What killed installs leave: hidden copies of a tree, with read-only folders in them, and a
  // copier's work folder with the image it unpacked.
  for (auto name : {".tovrane.update-Ab12Cd", ".tovrane.update-000000"}) {
    write_text(parent / name / "bin/tovrane", "old");
    // As in an unpack folder, the entries of a read-only folder cannot be deleted until its mode
    // is changed.
    fs::permissions(parent / name / "bin", fs::perms(0555));
  }
  write_text(parent / ".tovrane.work-Ab12Cd/image/tovrane/bin/tovrane", "old");
  write_text(parent / ".tovrane.work-Ab12Cd/installer", "image");
  // An old tree swapped out but not yet emptied, holding what the user wrote into the install
  // folder: only the program's own entries go.
  const fs::path swapped_out = parent / ".tovrane.update-Ef34Gh";
  fs::copy(root_ / "old", swapped_out, fs::copy_options::recursive);
  write_text(swapped_out / "share/notes.txt", "the user's notes\n");
  write_text(swapped_out / "bin/other-tool", "another tool\n");
  // Not ours by name: kept.
  const std::vector<std::string> kept_names = {".tovrane.update-keep", ".tovrane.update-Ab12Cd7",
                                               ".other.update-Ab12Cd", "tovrane.update-Ab12Cd",
                                               ".tovrane.work-keep"};
  for (const auto& name : kept_names) fs::create_directories(parent / name);
  // Another user's folder of the same pattern: kept.
  const fs::path foreign = parent / ".tovrane.update-Zz99Zz";
  // Only root can give a folder away, so this part, and the matching checks at the end, are left
  // out for other users.
  if (::geteuid() == 0) {
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  auto result = install(executable());
  EXPECT_EQ(result["auto_installed"], true) << result;
  EXPECT_FALSE(fs::exists(parent / ".tovrane.update-Ab12Cd"));
  EXPECT_FALSE(fs::exists(parent / ".tovrane.update-000000"));
  EXPECT_FALSE(fs::exists(parent / ".tovrane.work-Ab12Cd"));
  EXPECT_FALSE(fs::exists(swapped_out));
  // The kept folder takes over the six characters of the hidden one, Ef34Gh, so its name is known
  // in advance here.
  const fs::path kept = parent / "tovrane.kept-Ef34Gh";
  EXPECT_EQ(read_text(kept / "share/notes.txt"), "the user's notes\n");
  EXPECT_EQ(read_text(kept / "bin/other-tool"), "another tool\n");
  EXPECT_FALSE(fs::exists(kept / "bin/tovrane"));
  EXPECT_FALSE(fs::exists(kept / "share/com.tovrane.app"));
  // The message speaks of the install folder, not of the hidden copy, since that is where the user
  // wrote the files. It lists them in sorted order.
  EXPECT_EQ(result["kept"],
            fmt::format("{} held what is not the program's; kept in {}: bin/other-tool, share/notes.txt",
                        installed_.string(), kept.string()));
  for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(parent / name)) << name;
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(parent)) {
    (void)entry;
    ++entries;
  }
  // The five kept names, plus the install folder, its lock file and the kept folder, make 8; as
  // root the other user's folder makes it 9.
  EXPECT_EQ(entries, kept_names.size() + 3 + (::geteuid() == 0 ? 1 : 0)) << "a copy of this install is left";
}

TEST_F(Install, TwoConcurrentInstallsRunOneAfterTheOther) {
  // Each thread writes only its own variable, and both are read after the joins.
  nlohmann::ordered_json first, second;
  std::thread a([&] { first = install(executable()); });
  std::thread b([&] { second = install(executable()); });
  a.join();
  b.join();
  // The install that comes second returns a string, which cannot be indexed by key, so the type is
  // asked first.
  const bool a_installed = first.is_object() && first["auto_installed"] == true;
  const bool b_installed = second.is_object() && second["auto_installed"] == true;
  EXPECT_NE(a_installed, b_installed) << first.dump() << "\n" << second.dump();
  const auto& other = a_installed ? second : first;
  // The first install deletes the image when it is done. The other one waits for it and then finds
  // no download, which shows that they did not overlap.
  EXPECT_EQ(other, nlohmann::ordered_json("Downloaded file not found: " + image_.string()));
  EXPECT_TRUE(same_tree(installed_, root_ / "new"));
  expect_detached();
}

TEST_F(Install, LeftoversOfKilledInstallsAreRemovedUnlessARunningInstallHoldsThem) {
  // What killed installs leave: an unpack folder with a read-only folder in it, a hidden copy
  // beside the install folder (an unfinished new tree, or an old one swapped out).
  const fs::path unpacked = root_ / "tmp/tovrane_update_mount.Ab12Cd";
  write_text(unpacked / "image/tovrane/bin/tovrane", "old");
  fs::permissions(unpacked / "image/tovrane", fs::perms(0555));
  const fs::path staged = installed_.parent_path() / ".tovrane.update-Ab12Cd";
  write_text(staged / "bin/tovrane", "old");
  write_text(staged / "share/notes.txt", "the user's notes\n");
  // Another install in another process, still running: it holds its unpack folder and the lock
  // beside the install folder.
  const fs::path live = root_ / "tmp/tovrane_update_mount.Ef34Gh";
  fs::create_directories(live);
  write_text(lock_file(), "", fs::perms(0600));
  std::vector<process::Child> holders;
  for (const fs::path& held : {live, lock_file()}) {
    process::SpawnOptions options;
    // flock takes the lock on the path and holds it while the sleep runs, far longer than the test
    // needs. It works for a folder as well as for a file.
    options.program = "flock";
    options.args = {held.string(), "sleep", "600"};
    options.new_process_group = true;
    auto child = process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    holders.push_back(std::move(*child));
  }
  // Tries for the lock on a descriptor of its own without waiting. If it gets the lock, nobody
  // held it, and closing the descriptor on return releases it again.
  auto held = [](const fs::path& path) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
    return true;
  };
  // spawn returns before flock has taken its lock, so cleaning up at once could still find the
  // paths free.
  for (const fs::path& path : {live, lock_file()}) {
    ASSERT_TRUE(wait_until([&] { return held(path); })) << path;
  }

  // The cleanup takes no path; it finds the install folder, and so the hidden copies beside it,
  // from the running program set here.
  update::testing::set_running_executable(executable());
  update::remove_install_leftovers();
  // Unpack folders are locked one by one, so this one goes although another install runs. Hidden
  // copies share the one lock beside the install folder, so they all stay while it is held.
  EXPECT_FALSE(fs::exists(unpacked));
  EXPECT_TRUE(fs::exists(live)) << "in use";
  EXPECT_TRUE(fs::exists(staged)) << "the running install may be making it";

  for (auto& holder : holders) {
    (void)holder.end({});
  }
  // flock's own child (sleep) holds the lock too, until it has died as well.
  for (const fs::path& path : {live, lock_file()}) {
    ASSERT_TRUE(wait_until([&] { return !held(path); })) << path;
  }
  // With both locks free, the same call now removes what it had to leave the first time.
  update::remove_install_leftovers();
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(staged));
  // What the old tree held besides the program is kept.
  const fs::path kept = installed_.parent_path() / "tovrane.kept-Ab12Cd";
  EXPECT_EQ(read_text(kept / "share/notes.txt"), "the user's notes\n");
  EXPECT_FALSE(fs::exists(kept / "bin"));
  // Removed by the test, because expect_detached accepts nothing but the install folder and its
  // lock file.
  fs::remove_all(kept);
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  expect_detached();
}

}  // namespace
