// The installer download through its page commands, against the stand-in release servers over
// TLS: progress, completion and re-verification, resume with Range and If-Range, servers that
// ignore or botch the range, retries and their final failure, stalls, early ends, abort,
// supersession, refused addresses and the files' modes.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../unit/capture.hpp"
#include "commands/dispatch.hpp"
#include "release_fixture.hpp"
#include "update/download_files.hpp"
#include "update/download_source.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using updatetest::INSTALLER;
using updatetest::ReleaseFixture;

constexpr const char* TAG = "\"inst-7\"";
constexpr std::size_t SIZE = 3u << 20;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UpdateDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<unit::ScratchDir>();
    fixture_ = std::make_unique<ReleaseFixture>(scratch_->path());
    payload_ = scratch_->path() / "payload.bin";
    sha_ = updatetest::make_payload(payload_, SIZE);
  }
  static void TearDownTestSuite() {
    fixture_.reset();
    scratch_.reset();
  }
  void SetUp() override {
    fixture_->reset();
    update::testing::set_config(fixture_->config());
    *panic_guard::lock_recovered(update::DOWNLOAD_SOURCE, "test") = std::nullopt;
    home_ = std::make_unique<unit::ScratchDir>();
    home_env_ = std::make_unique<unit::ScopedEnv>("HOME", home_->path().c_str());
    fixture_->file_source("bucket", path(), payload_, TAG);
  }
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
    fs::create_directories(updates());
    std::ifstream in(payload_, std::ios::binary);
    std::string data(bytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    std::ofstream(target(), std::ios::binary) << data;
    std::ofstream(update::sidecar_path(target()))
        << json{{"url", url()}, {"etag", etag}, {"total_size", total}}.dump();
  }

  ReleaseFixture& f() { return *fixture_; }

  static std::unique_ptr<unit::ScratchDir> scratch_;
  static std::unique_ptr<ReleaseFixture> fixture_;
  static fs::path payload_;
  static std::string sha_;
  std::unique_ptr<unit::ScratchDir> home_;
  std::unique_ptr<unit::ScopedEnv> home_env_;
};
std::unique_ptr<unit::ScratchDir> UpdateDownload::scratch_;
std::unique_ptr<ReleaseFixture> UpdateDownload::fixture_;
fs::path UpdateDownload::payload_;
std::string UpdateDownload::sha_;

TEST_F(UpdateDownload, FreshDownloadThenVerifiedOnDisk) {
  // Slow enough that polls see it in flight.
  f().script("bucket", path(), json::array({{{"trickle", json::array({256 * 1024, 0.02})}}}));
  std::vector<json> polls;
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    last = wait_done(&polls);
  });
  EXPECT_EQ(last["error"], nullptr) << last;
  EXPECT_EQ(last["downloaded"], SIZE);
  EXPECT_EQ(last["total"], SIZE);
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["attempt"], 1);
  EXPECT_EQ(last["resume_offset"], 0);
  EXPECT_FALSE(last.contains("last_retry_error"));
  bool in_flight = false;
  for (const auto& p : polls)
    if (p["downloaded"] > 0 && p["downloaded"] < SIZE && p["done"] == false) in_flight = true;
  EXPECT_TRUE(in_flight);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
  EXPECT_EQ(mode_of(updates()), 0700u);
  EXPECT_EQ(mode_of(target()), 0600u);
  EXPECT_EQ(mode_of(update::sidecar_path(target())), 0600u);
  std::ifstream side(update::sidecar_path(target()));
  const std::string record((std::istreambuf_iterator<char>(side)), std::istreambuf_iterator<char>());
  const std::string want = nlohmann::ordered_json{{"url", url()}, {"etag", TAG}, {"total_size", SIZE}}.dump();
  EXPECT_EQ(record, want);
  EXPECT_NE(out.out.find("📥 Download: " + std::to_string(SIZE) + " / " + std::to_string(SIZE) + " (100%)\n"),
            std::string::npos);
  EXPECT_NE(out.out.find("✅ Download complete: \"" + target().string() + "\" (3MB)\n"), std::string::npos);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["range"], nullptr);

  // Started again: checked with HEAD, not fetched again.
  f().reset();
  f().file_source("bucket", path(), payload_, TAG);
  out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    last = wait_done();
  });
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["percent"], 100);
  EXPECT_NE(
      out.err.find("✅ Verified existing complete download on disk (" + std::to_string(SIZE) + " bytes)\n"),
      std::string::npos);
  EXPECT_EQ(f().log_of("bucket", "GET").size(), 0u);
  EXPECT_EQ(f().log_of("bucket", "HEAD").size(), 1u);
}

TEST_F(UpdateDownload, ResumesWithRangeAndIfRange) {
  make_partial(400 * 1024);
  json first;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    first = poll();
    json last = wait_done();
    EXPECT_EQ(last["error"], nullptr) << last;
    EXPECT_EQ(last["resume_offset"], 400 * 1024);
  });
  EXPECT_EQ(first["downloaded"], 400 * 1024);
  EXPECT_EQ(first["total"], SIZE);
  EXPECT_EQ(first["percent"], 13);
  EXPECT_EQ(first["resume_offset"], 400 * 1024);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["range"], "bytes=409600-");
  EXPECT_EQ(gets[0]["if_range"], TAG);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
  EXPECT_NE(out.err.find("↩️  Resuming at byte 409600 of 3145728 (13%)\n"), std::string::npos);
}

TEST_F(UpdateDownload, ServersThatBotchTheResumeAreRestartedCleanly) {
  struct Case {
    const char* name;
    json step;
    std::string line;
    std::size_t gets;
  } cases[] = {
      {"range ignored",
       {{"ignore_range", true}},
       "⚠️  Server ignored the resume range; restarting the download\n",
       1},
      {"wrong start",
       {{"wrong_start", 0}},
       "⚠️  206 Content-Range mismatch (Some(\"bytes 0-3145727/3145728\") for offset 409600); "
       "restarting\n",
       2},
      {"no tag",
       {{"no_etag", true}},
       "⚠️  206 response omitted a strong ETag; restarting instead of splicing\n",
       2},
      {"other tag",
       {{"etag", "\"other\""}},
       "⚠️  The file on the server changed since the update check; restarting the download instead of "
       "splicing two "
       "versions together\n",
       2},
      {"oversize",
       {{"oversize", 1000}},
       "⚠️  Downloaded file size 3146728 exceeded expected 3145728 bytes\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f().reset();
    f().file_source("bucket", path(), payload_, TAG);
    make_partial(400 * 1024);
    f().script("bucket", path(), json::array({c.step}));
    json last;
    auto out = unit::capture([&] {
      ASSERT_TRUE(start(url()));
      last = wait_done();
    });
    EXPECT_EQ(last["error"], nullptr) << last;
    EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
    EXPECT_NE(out.err.find(c.line), std::string::npos) << out.err;
    auto gets = f().log_of("bucket", "GET");
    ASSERT_EQ(gets.size(), c.gets);
    EXPECT_EQ(gets[0]["range"], "bytes=409600-");
    if (c.gets == 2 && std::string(c.name) != "oversize") {
      EXPECT_EQ(gets[1]["range"], nullptr);
    }
  }
}

TEST_F(UpdateDownload, RetryableStatusOnEveryAttempt) {
  make_partial(1000);
  f().script("bucket", path(), json::array({{{"status", 503}, {"body", "busy"}, {"sticky", true}}}));
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    last = wait_done();
  });
  const std::string text = "HTTP 503 Service Unavailable - " + url();
  EXPECT_EQ(last["error"], "Download failed after 8 of 8 attempts: " + text);
  EXPECT_EQ(last["last_retry_error"], text);
  EXPECT_EQ(f().log_of("bucket", "GET").size(), 8u);
  EXPECT_EQ(fs::file_size(target()), 1000u);  // the partial is kept for the next start
  EXPECT_TRUE(fs::exists(update::sidecar_path(target())));
  for (const char* line : {"⏳ Retry 1 after 2s...\n", "⏳ Retry 4 after 16s...\n", "⏳ Retry 7 after 30s...\n"})
    EXPECT_NE(out.out.find(line), std::string::npos) << line;
}

TEST_F(UpdateDownload, FinalStatuses) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {403, "Download failed after 1 of 8 attempts: HTTP 403 Forbidden - "},
      {404, "HTTP 404 Not Found: "},
  };
  for (const auto& c : cases) {
    f().reset();
    f().script("bucket", path(), json::array({{{"status", c.status}}}));
    ASSERT_TRUE(start(url()));
    json last = wait_done();
    EXPECT_EQ(last["error"], c.error + url());
    EXPECT_EQ(f().log_of("bucket", "GET").size(), 1u);
  }
}

TEST_F(UpdateDownload, StallsAndEarlyEndsResume) {
  struct Case {
    const char* name;
    json step;
    std::string retry_error;
  } cases[] = {
      {"stall",
       {{"stall_after", 1 << 20}},
       "Download stalled: no data for 90 seconds. The connection went quiet without finishing; it will "
       "resume from "
       "where it stopped."},
      {"early close",
       {{"close_after", 1 << 20}},
       "Network error: connection interrupted (check your internet)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f().reset();
    f().file_source("bucket", path(), payload_, TAG);
    update::remove_partial_and_sidecar_sync(target());
    f().script("bucket", path(), json::array({c.step}));
    json last;
    auto out = unit::capture([&] {
      ASSERT_TRUE(start(url()));
      last = wait_done();
    });
    EXPECT_EQ(last["error"], nullptr) << last;
    EXPECT_EQ(last["last_retry_error"], c.retry_error);
    EXPECT_EQ(last["attempt"], 2);
    EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
    auto gets = f().log_of("bucket", "GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1]["range"], "bytes=1048576-");
    EXPECT_EQ(gets[1]["if_range"], TAG);
    if (std::string(c.name) == "stall") {
      EXPECT_NE(out.err.find("⚠️  Chunk read timeout\n"), std::string::npos);
    }
  }
}

TEST_F(UpdateDownload, CompleteFileVerifiedBy416) {
  make_partial(SIZE, TAG, nullptr);
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url(), 0));
    last = wait_done();
  });
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["percent"], 100);
  EXPECT_NE(out.out.find("✅ Verified complete download via 416 Content-Range (3145728 bytes)\n"),
            std::string::npos);
}

TEST_F(UpdateDownload, ChangedFileOnTheServerIsFetchedAgain) {
  // A complete-looking file whose tag the server no longer gives.
  make_partial(SIZE, "\"inst-6\"");
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    last = wait_done();
  });
  EXPECT_EQ(last["error"], nullptr) << last;
  EXPECT_NE(out.err.find("⚠️  Existing file failed HEAD verification; re-downloading\n"),
            std::string::npos);
  EXPECT_EQ(f().log_of("bucket", "HEAD").size(), 1u);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["range"], nullptr);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
}

TEST_F(UpdateDownload, WithoutStrongTagsEveryRetryStartsFromZero) {
  f().reset();
  f().file_source("bucket", path(), payload_, nullptr);
  f().script("bucket", path(), json::array({{{"close_after", 1 << 20}}}));
  ASSERT_TRUE(start(url()));
  json last = wait_done();
  EXPECT_EQ(last["error"], nullptr) << last;
  EXPECT_EQ(last["resume_offset"], 0);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1]["range"], nullptr);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
}

TEST_F(UpdateDownload, AbortDuringTheBackOff) {
  auto c = f().config();
  c.timings.backoff_unit = std::chrono::milliseconds(10'000);
  c.timings.backoff_cap = std::chrono::milliseconds(10'000);
  update::testing::set_config(c);
  f().script("bucket", path(), json::array({{{"status", 503}, {"sticky", true}}}));
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    while (!poll().contains("last_retry_error")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(call("abort_update_download"));
    json last = wait_done();
    EXPECT_EQ(last["aborted"], true);
    EXPECT_EQ(last["error"], nullptr);
  });
  // The 20 s pause was cut short: no second request went out.
  EXPECT_NE(out.err.find("⚠️  Download cancelled during retry backoff\n"), std::string::npos);
  EXPECT_EQ(f().log_of("bucket", "GET").size(), 1u);
}

TEST_F(UpdateDownload, AbortEndsAtTheNextWait) {
  f().script("bucket", path(), json::array({{{"trickle", json::array({64 * 1024, 0.05})}}}));
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    while (poll()["downloaded"] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(call("abort_update_download"));
    EXPECT_EQ(poll()["aborted"], true);
    json last = wait_done();
    EXPECT_EQ(last["aborted"], true);
    EXPECT_EQ(last["error"], nullptr);
    EXPECT_LT(last["downloaded"].get<std::uint64_t>(), SIZE);
  });
  EXPECT_NE(out.err.find("⚠️  Download cancelled while reading stream\n"), std::string::npos);
}

TEST_F(UpdateDownload, SecondStartSupersedesTheFirst) {
  const std::string other = f().base("bucket") + "/Tovrane_0.6.19_linux_amd64.squashfs";
  f().file_source("bucket", "/Tovrane_0.6.19_linux_amd64.squashfs", payload_, "\"inst-8\"");
  f().script("bucket", path(), json::array({{{"trickle", json::array({64 * 1024, 0.05})}}}));
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    while (poll()["downloaded"] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(start(other));
    EXPECT_EQ(poll()["aborted"], false);
    last = wait_done();
  });
  EXPECT_EQ(last["error"], nullptr) << last;
  EXPECT_EQ(last["downloaded"], SIZE);
  EXPECT_FALSE(last.contains("last_retry_error"));
  EXPECT_EQ(updatetest::sha256_of_file(updates() / "Tovrane_0.6.19_linux_amd64.squashfs"), sha_);
  // The first download's files were cleared away as stale by the second.
  EXPECT_FALSE(fs::exists(target()));
  // The first stopped where the cancel found it: waiting for data ("cancelled while reading
  // stream"), or with a chunk in hand, which it no longer counts since the progress is the
  // second's. Either way it never completed.
  EXPECT_EQ(out.out.find("Tovrane_0.6.18_linux_amd64.squashfs\" ("), std::string::npos) << out.out;
}

TEST_F(UpdateDownload, RefusedAddressesRequestNothing) {
  const json before = poll();
  for (const std::string& bad :
       {std::string("file:///etc/passwd"),
        "http://" + f().announcement()["hosts"]["bucket"].get<std::string>() + ":" +
            std::to_string(f().announcement()["ports"]["bucket"].get<int>()) + path(),
        f().base("cdn") + path(), std::string("https://127.0.0.1/") + INSTALLER}) {
    auto answer = start(bad);
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error(), "Invalid download URL") << bad;
  }
  EXPECT_EQ(poll(), before);
  EXPECT_TRUE(f().log().empty());
  EXPECT_FALSE(fs::exists(updates()));
}

}  // namespace
