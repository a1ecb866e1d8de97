// The whole road in one process: an installer and its signature served by the stand-in release
// servers over TLS, downloaded by the real download command, then installed by
// `finish_update_download` over a fixture install folder; without a signature at the origin the
// download is deleted unopened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "../update/release_fixture.hpp"
#include "support.hpp"
#include "update/config.hpp"
#include "update/download_commands.hpp"
#include "update/download_files.hpp"
#include "update/finish.hpp"
#include "update/install_tree.hpp"

namespace {
using namespace install_test;
using namespace std::chrono_literals;

class DownloadRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    for (auto [name, value] : {std::pair<const char*, std::string>{"HOME", (root_ / "home").string()},
                               {"TMPDIR", (root_ / "tmp").string()},
                               {"FAKE_LOG_DIR", root_.string()},
                               {"PATH", (root_ / "fake-bin").string() + ":" + saved_path_}})
      ::setenv(name, value.c_str(), 1);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    write_text(root_ / "fake-bin/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_LOG_DIR/xdg-open.args\"\n", fs::perms(0755));
    fixture_ = std::make_unique<updatetest::ReleaseFixture>(root_ / "fixture");
    update::testing::set_config(fixture_->config());

    installed_ = root_ / "opt/tovrane";
    make_install_folder(installed_, "0.6.17");
    fs::copy(installed_, root_ / "old", fs::copy_options::recursive);
    fs::copy(installed_, root_ / "new", fs::copy_options::recursive);
    write_text(root_ / "new/share/com.tovrane.app/VERSION", "0.6.18\n");
    served_ = root_ / "served" / updatetest::INSTALLER;
    fs::create_directories(served_.parent_path());
    make_image(root_ / "new", "tovrane-0.6.18", served_, root_);
    fixture_->file_source("bucket", std::string("/releases/") + updatetest::INSTALLER, served_,
                          "\"v0.6.18\"");
    update::testing::set_running_executable(installed_ / "bin/tovrane");
  }
  void TearDown() override {
    update::testing::set_config(update::built_in_config());
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("TMPDIR");
  }

  // Downloads the installer through the download command and waits for its end.
  void download() {
    const std::string url = fixture_->base("bucket") + "/releases/" + updatetest::INSTALLER;
    ASSERT_TRUE(update::start_update_download_impl(url, fs::file_size(served_)));
    for (int i = 0; i < 600 && !update::poll_update_download_progress().done; ++i)
      std::this_thread::sleep_for(100ms);
    auto progress = update::poll_update_download_progress();
    ASSERT_TRUE(progress.done);
    ASSERT_FALSE(progress.error.has_value()) << *progress.error;
  }
  fs::path downloaded() const { return update::update_download_dir() / updatetest::INSTALLER; }

  TempDir dir_;
  fs::path root_, installed_, served_;
  std::unique_ptr<updatetest::ReleaseFixture> fixture_;
  std::string saved_path_ = std::getenv("PATH"), saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
};

TEST_F(DownloadRoad, TheSignatureIsFetchedFromTheOriginAndTheUpdateInstalled) {
  fixture_->file_source("bucket", std::string("/releases/") + updatetest::INSTALLER + ".sig",
                        fs::path(served_.string() + ".sig"), nullptr);
  download();
  EXPECT_TRUE(fs::exists(update::sidecar_path(downloaded())));
  auto result = update::finish_update_download_impl();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(update::to_json(*result).dump(),
            R"({"auto_installed":true,"message":"Update installed, restarting..."})");
  EXPECT_EQ(read_text(installed_ / "share/com.tovrane.app/VERSION"), "0.6.18\n");
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_FALSE(fs::exists(update::sidecar_path(downloaded())));
  EXPECT_FALSE(fs::exists(downloaded().string() + ".sig"));
  EXPECT_EQ(fixture_->log_of("bucket", "GET").size(), 2u) << fixture_->log_of("bucket");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(DownloadRoad, WithoutASignatureAtTheOriginTheDownloadIsDeletedUnopened) {
  download();
  auto result = update::finish_update_download_impl();
  ASSERT_TRUE(result) << result.error();
  auto json = update::to_json(*result);
  EXPECT_EQ(json["auto_installed"], false);
  EXPECT_EQ(json["failure_detail"]["step"], "verify_signature");
  EXPECT_EQ(json["failure_detail"]["command_error"], "Failed to fetch signature: HTTP 404");
  EXPECT_EQ(json["fallback_opened"], false);
  EXPECT_FALSE(fs::exists(downloaded()));
  EXPECT_FALSE(fs::exists(update::sidecar_path(downloaded())));
  EXPECT_TRUE(same_tree(installed_, root_ / "old"));
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
