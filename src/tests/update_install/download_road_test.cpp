// The whole road in one process: an installer and its signature served by the stand-in release
// servers over TLS, downloaded by the real download command, then installed by
// `finish_update_download` over a fixture install folder; without a signature at the origin the
// download is deleted unopened; a download restarted during the install cannot change what is
// installed; an older signed release is refused whatever name it comes under.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "../update/release_fixture.hpp"
#include "support.hpp"
#include "update/config.hpp"
#include "update/download/download_commands.hpp"
#include "update/download/download_files.hpp"
#include "update/install/finish.hpp"
#include "update/install/running_executable.hpp"

namespace {
using namespace install_test;
using namespace std::chrono_literals;

// Each test starts from the same state: version 0.6.17 installed, a 0.6.18 image on the release
// server and no signature registered there. A test that wants the install to succeed has to serve
// the signature itself. The update code keeps its configuration and download progress outside this
// class, so a test has to let its downloads end before it finishes.
class DownloadRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    // HOME and TMPDIR point into the test's own folder, which is what lets tests demand an empty
    // `tmp` afterwards. `fake-bin` comes first on PATH, so a script placed there shadows the
    // system tool of the same name, while other tools are still found.
    for (auto [name, value] : {std::pair<const char*, std::string>{"HOME", (root_ / "home").string()},
                               {"TMPDIR", (root_ / "tmp").string()},
                               {"FAKE_LOG_DIR", root_.string()},
                               {"PATH", (root_ / "fake-bin").string() + ":" + std::getenv("PATH")}})
      env_.set(name, value);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    write_text(root_ / "fake-bin/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_LOG_DIR/xdg-open.args\"\n", fs::perms(0755));
    fixture_ = std::make_unique<updatetest::ReleaseFixture>(root_ / "fixture");
    update::testing::set_config(fixture_->config());

    installed_ = root_ / "opt/tovrane";
    make_install_folder(installed_, "0.6.17");
    // Untouched copy of the installed folder, which the refusal tests compare with `same_tree`.
    fs::copy(installed_, root_ / "old", fs::copy_options::recursive);
    make_install_folder(root_ / "new", "0.6.18", Copier::stand_in);  // only ever installed
    served_ = root_ / "served" / updatetest::INSTALLER;
    fs::create_directories(served_.parent_path());
    make_image(root_ / "new", "tovrane-0.6.18", served_, root_);
    fixture_->file_source("bucket", std::string("/releases/") + updatetest::INSTALLER, served_,
                          "\"v0.6.18\"");
    // Makes the update code treat the fixture's folder as the running program instead of the test
    // binary. The refusal messages therefore name 0.6.17 as the running version.
    update::testing::set_running_executable(installed_ / "bin/tovrane");
  }
  // Runs before the members are destroyed, so the configuration no longer refers to the fixture's
  // servers when they go away.
  void TearDown() override { update::testing::set_config(update::built_in_config()); }

  // Downloads the installer through the download command and waits for its end.
  void download() { download_from(url(), fs::file_size(served_)); }
  // Returns void because the ASSERT_ macros need it. The size has to be that of the file served at
  // the address, so callers take it from the image itself.
  void download_from(const std::string& address, std::uint64_t size) {
    ASSERT_TRUE(update::start_update_download_impl(address, size));
    wait_until([] { return update::poll_update_download_progress().done; });
    auto progress = update::poll_update_download_progress();
    // The result of the wait is not looked at, so a timeout shows up here as a download that is
    // not done.
    ASSERT_TRUE(progress.done);
    ASSERT_FALSE(progress.error.has_value()) << *progress.error;
  }
  fs::path downloaded() const { return update::update_download_dir() / updatetest::INSTALLER; }
  std::string url() const { return fixture_->base("bucket") + "/releases/" + updatetest::INSTALLER; }
  void serve_signature() {
    fixture_->file_source("bucket", std::string("/releases/") + updatetest::INSTALLER + ".sig",
                          fs::path(served_.string() + ".sig"), nullptr);
  }
  // Members are destroyed in reverse order: the servers first, then the environment, and this
  // folder with their files last.
  TempDir dir_;
  fs::path root_, installed_, served_;
  test_support::ScopedEnv env_;  // outlives the release servers
  std::unique_ptr<updatetest::ReleaseFixture> fixture_;
};

TEST_F(DownloadRoad, TheSignatureIsFetchedFromTheOriginAndTheUpdateInstalled) {
  fixture_->file_source("bucket", std::string("/releases/") + updatetest::INSTALLER + ".sig",
                        fs::path(served_.string() + ".sig"), nullptr);
  download();
  // A completed download keeps its resume record; it is finishing the update that removes it, as
  // checked below.
  EXPECT_TRUE(fs::exists(update::resume_record_path(downloaded())));
  auto result = update::finish_update_download_impl();
  ASSERT_TRUE(result) << result.error();
  // Comparing the whole text also rules out extra fields such as `failure_detail`.
  EXPECT_EQ(update::to_json(*result).dump(),
            R"({"auto_installed":true,"message":"Update installed, restarting..."})");
  EXPECT_EQ(read_text(installed_ / "share/com.tovrane.app/VERSION"), "0.6.18\n");
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_FALSE(fs::exists(update::resume_record_path(downloaded())));
  EXPECT_FALSE(fs::exists(downloaded().string() + ".sig"));
  // One GET for the image and one for its signature; a third would mean something was fetched
  // twice.
  EXPECT_EQ(fixture_->log_of("bucket", "GET").size(), 2u) << fixture_->log_of("bucket");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(DownloadRoad, WithoutASignatureAtTheOriginTheDownloadIsDeletedUnopened) {
  download();
  auto result = update::finish_update_download_impl();
  // A refused update still comes back as a value, with `auto_installed` false and the failed step
  // in `failure_detail`. The error side is what a call gets when a download is running or no file
  // is there.
  ASSERT_TRUE(result) << result.error();
  auto json = update::to_json(*result);
  EXPECT_EQ(json["auto_installed"], false);
  EXPECT_EQ(json["failure_detail"]["step"], "verify_signature");
  EXPECT_EQ(json["failure_detail"]["command_error"], "Failed to fetch signature: HTTP 404");
  EXPECT_EQ(json["fallback_opened"], false);
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_FALSE(fs::exists(update::resume_record_path(downloaded())));
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(DownloadRoad, ADownloadRestartedDuringTheInstallIsRefusedAndTheVerifiedBytesAreInstalled) {
  serve_signature();
  download();
  // The release host now answers the same address with another, unsigned image.
  write_text(root_ / "unsigned/share/com.tovrane.app/marker", "unsigned\n");
  // Both the version and the marker file tell this tree from the 0.6.18 one, so the checks at the
  // end can see which image was installed.
  make_install_folder(root_ / "unsigned", "0.6.19");
  const fs::path other = root_ / "served/other.squashfs";
  make_image(root_ / "unsigned", "tovrane-0.6.19", other, root_);
  // `make_image` leaves a signature beside the image; removing it makes this one unsigned.
  fs::remove(other.string() + ".sig");
  fixture_->file_source("bucket", std::string("/releases/") + updatetest::INSTALLER, other, "\"other\"");
  // unsquashfs waits until the test lets it go, so the restart lands in the middle of the install.
  write_text(root_ / "fake-bin/unsquashfs",
             "#!/bin/sh\ntouch \"$FAKE_LOG_DIR/unsquashfs.started\"\n"
             "i=0; while [ ! -e \"$FAKE_LOG_DIR/unsquashfs.go\" ] && [ $i -lt 1200 ]; do sleep 0.1; "
             "i=$((i+1)); done\n"
             "exec /usr/bin/unsquashfs \"$@\"\n",
             fs::perms(0755));

  std::expected<update::UpdateInstallResult, std::string> result;
  // The install blocks until the unsquashfs script ends, so it needs its own thread. `result` is
  // written there and may be read only after the join.
  std::thread install([&] { result = update::finish_update_download_impl(); });
  ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "unsquashfs.started"); }));
  auto restarted = update::start_update_download_impl(url(), fs::file_size(other));
  // Had it started, the other image would be on disk before the install goes on.
  if (restarted) wait_until([] { return update::poll_update_download_progress().done; });
  // Ends the script's wait. Without this file it would give up only after 1200 sleeps of 0.1 s,
  // about two minutes, and then run the real tool by its full path, since the bare name would find
  // the script again.
  write_text(root_ / "unsquashfs.go", "");
  install.join();

  EXPECT_FALSE(restarted);
  if (!restarted) {
    EXPECT_EQ(restarted.error(), "Cannot start a download while an update is being installed");
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(update::to_json(*result).dump(),
            R"({"auto_installed":true,"message":"Update installed, restarting..."})");
  EXPECT_EQ(read_text(installed_ / "share/com.tovrane.app/VERSION"), "0.6.18\n");
  EXPECT_FALSE(fs::exists(installed_ / "share/com.tovrane.app/marker"));
  // Once the install has ended, downloads start again.
  EXPECT_TRUE(update::start_update_download_impl(url(), fs::file_size(other)));
  // Lets this download end before the servers it reads from are destroyed.
  EXPECT_TRUE(wait_until([] { return update::poll_update_download_progress().done; }));
}

TEST_F(DownloadRoad, AnInstallWhileTheDownloadRunsIsRefused) {
  serve_signature();
  download();
  // The address now hangs instead of answering, which keeps the second download running while the
  // install is tried.
  fixture_->script("bucket", std::string("/releases/") + updatetest::INSTALLER,
                   nlohmann::json::array({{{"hang", true}, {"sticky", true}}}));
  // With the finished file gone, the aborted download leaves nothing to install, which the last
  // check relies on.
  fs::remove(downloaded());
  ASSERT_TRUE(update::start_update_download_impl(url(), fs::file_size(served_)));
  auto refused = update::finish_update_download_impl();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot install the update while its download is running");
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  update::abort_update_download();
  EXPECT_TRUE(wait_until([] { return update::poll_update_download_progress().done; }));
  EXPECT_EQ(update::finish_update_download_impl().error(), "No downloaded file found");
}

TEST_F(DownloadRoad, AnOlderSignedReleaseIsRefusedUnderEitherNameAndDeletedUnopened) {
  // Both versions are below 0.6.17. In the first case the file name is that of the new release, so
  // the 0.6.10 in the expected message can only come from the image's contents.
  struct Case {
    const char* name;     // the address's file name
    const char* version;  // inside the signed image
  } cases[] = {
      {updatetest::INSTALLER, "0.6.10"},                // served under the new release's name
      {"Tovrane_0.5.0_linux_amd64.squashfs", "0.5.0"},  // asked for by its own name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = root_ / fmt::format("tree-{}", c.version);
    make_install_folder(tree, c.version);
    const fs::path image = root_ / "served" / fmt::format("old-{}.squashfs", c.version);
    make_image(tree, "tovrane", image, root_);
    const std::string path = std::string("/releases/") + c.name;
    // For the first case this path is the one registered in `SetUp`, so the old image takes the
    // place of the 0.6.18 one.
    fixture_->file_source("bucket", path, image, nlohmann::json(fmt::format("\"{}\"", c.version)));
    fixture_->file_source("bucket", path + ".sig", fs::path(image.string() + ".sig"), nullptr);
    download_from(fixture_->base("bucket") + path, fs::file_size(image));

    auto result = update::finish_update_download_impl();
    ASSERT_TRUE(result) << result.error();
    auto json = update::to_json(*result);
    EXPECT_EQ(json["auto_installed"], false);
    // The step is `find_app`, not `verify_signature` as for an unsigned download: the signature is
    // accepted and the version alone causes the refusal.
    EXPECT_EQ(json["failure_detail"]["step"], "find_app");
    EXPECT_EQ(json["failure_detail"]["command_error"],
              fmt::format("Version {} is not newer than the running version 0.6.17", c.version));
    EXPECT_EQ(json["fallback_opened"], false);
    EXPECT_FALSE(fs::exists(update::update_download_dir() / c.name));
    EXPECT_TRUE(same_tree(installed_, root_ / "old"));
    EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

}  // namespace
