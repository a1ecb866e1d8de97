// The installer download tests' fixture: the stand-in release servers over TLS serving a
// payload, a private home per test, and the page commands that start and poll the download.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../unit/capture.hpp"
#include "commands/dispatch.hpp"
#include "release_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/download/download_files.hpp"
#include "update/download/download_source.hpp"

namespace update_download_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using updatetest::INSTALLER;
using updatetest::ReleaseFixture;

// The double quotes are part of the value: the tests expect the tag to come back in If-Range
// exactly as the server gave it, quotes included.
inline constexpr const char* TAG = "\"inst-7\"";
// 3 MiB, which is the 3145728 bytes that the expected messages quote.
inline constexpr std::size_t SIZE = 3u << 20;

// Uses lstat, so a link would report its own mode and not that of the file it points to. The mask
// drops the file type and keeps the permission bits, so results compare directly with values such
// as 0600u. If lstat fails, the test is marked failed and the zeroed struct gives 0.
inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UpdateDownload : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since the servers and the payload are shared by its tests. The
  // scratch folder comes first because both live in it.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test_support::TempDir>();
    fixture_ = std::make_unique<ReleaseFixture>(scratch_->path());
    payload_ = scratch_->path() / "payload.bin";
    sha_ = updatetest::make_payload(payload_, SIZE);
  }
  // The servers go before the folder they were given.
  static void TearDownTestSuite() {
    fixture_.reset();
    scratch_.reset();
  }
  // The servers outlive a single test, so each one begins by resetting them, then installs the
  // fixture's config and serves the payload again under TAG. A test that calls reset() later loses
  // that source and has to add its own.
  void SetUp() override {
    fixture_->reset();
    update::testing::set_config(fixture_->config());
    *panic_guard::lock_recovered(update::DOWNLOAD_SOURCE, "test") = std::nullopt;
    home_ = std::make_unique<test_support::TempDir>();
    // The updates folder is looked up under HOME, so a fresh one per test means no partial or
    // record is inherited from an earlier test.
    home_env_ = std::make_unique<test_support::ScopedEnv>("HOME", home_->path().c_str());
    fixture_->file_source("bucket", path(), payload_, TAG);
  }
  // Reverse of SetUp: the HOME override ends before the folder it names is deleted, and the
  // built-in config replaces the test one last.
  void TearDown() override {
    home_env_.reset();
    home_.reset();
    update::testing::set_config(update::built_in_config());
  }

  static std::string path() { return std::string("/") + INSTALLER; }
  std::string url() const { return fixture_->base("bucket") + path(); }
  fs::path updates() const { return home_->path() / ".tovrane" / "data" / "updates"; }
  fs::path target() const { return updates() / INSTALLER; }

  commands::Outcome call(const char* name, const json& args = json::object()) {
    return commands::run_command(*commands::find(name), "main", args);
  }
  // A size of 0 stands for a page that knows no size; the download then has to learn it from the
  // resume record or the server's answer.
  commands::Outcome start(const std::string& address, std::uint64_t size = SIZE) {
    return call("start_update_download", {{"downloadUrl", address}, {"fileSize", size}});
  }
  json poll() {
    auto p = call("poll_update_download_progress");
    EXPECT_TRUE(p);
    return *p;
  }
  // Polls until done (bounded); every poll seen is kept.
  json wait_done(std::vector<json>* seen = nullptr) {
    // Running out of time is not reported here: after 60 seconds the latest poll is returned with
    // its "done" still false, and the caller's own checks have to notice.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      json p = poll();
      if (seen) seen->push_back(p);
      if (p["done"] == true || std::chrono::steady_clock::now() > until) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A partial download of the payload's first `bytes` with its resume record.
  void make_partial(std::size_t bytes, const json& etag = TAG, const json& total = SIZE) {
    // The bytes are a true prefix of the payload, so a resumed download can still reach the hash
    // in sha_; `bytes` must not exceed SIZE, or the rest would be zeros. Both output streams are
    // temporaries that close at the end of their statement, so the files are complete before a
    // download starts. Passing another etag or a null total makes a record that disagrees with the
    // server or lacks the size.
    fs::create_directories(updates());
    std::ifstream in(payload_, std::ios::binary);
    std::string data(bytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    std::ofstream(target(), std::ios::binary) << data;
    std::ofstream(update::resume_record_path(target()))
        << json{{"url", url()}, {"etag", etag}, {"total_size", total}}.dump();
  }

  ReleaseFixture& f() { return *fixture_; }

  // Static because SetUpTestSuite fills these before any test object exists; inline lets the
  // header define them.
  static inline std::unique_ptr<test_support::TempDir> scratch_;
  static inline std::unique_ptr<ReleaseFixture> fixture_;
  static inline fs::path payload_;
  static inline std::string sha_;
  std::unique_ptr<test_support::TempDir> home_;
  std::unique_ptr<test_support::ScopedEnv> home_env_;
};

}  // namespace update_download_test
