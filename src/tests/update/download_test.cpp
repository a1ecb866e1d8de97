// The installer download through its page commands, against the stand-in release servers over
// TLS: progress, completion and re-verification, resume with Range and If-Range, servers that
// ignore or botch the range, and a file changed on the server.
#include "download_fixture.hpp"

namespace {

using namespace update_download_test;

// Two starts of the same address. The first downloads everything and leaves the file with its
// record; the second finds both and only has to confirm them with the server.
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
  // Nothing was held beforehand, so the download begins at byte 0 on its first attempt.
  EXPECT_EQ(last["resume_offset"], 0);
  EXPECT_FALSE(last.contains("last_retry_error"));
  bool in_flight = false;
  // At least one poll must show a count strictly between 0 and SIZE while not done; otherwise the
  // progress would only ever have been seen at its two ends.
  for (const auto& p : polls)
    if (p["downloaded"] > 0 && p["downloaded"] < SIZE && p["done"] == false) in_flight = true;
  EXPECT_TRUE(in_flight);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
  // The folder, the installer and the record are open to their owner alone.
  EXPECT_EQ(mode_of(updates()), 0700u);
  EXPECT_EQ(mode_of(target()), 0600u);
  EXPECT_EQ(mode_of(update::resume_record_path(target())), 0600u);
  std::ifstream record_file(update::resume_record_path(target()));
  const std::string record((std::istreambuf_iterator<char>(record_file)), std::istreambuf_iterator<char>());
  // The record is compared byte by byte, so the order of keys matters. ordered_json keeps url,
  // etag, total_size as written here, where plain json would sort them and put etag first.
  const std::string want = nlohmann::ordered_json{{"url", url()}, {"etag", TAG}, {"total_size", SIZE}}.dump();
  EXPECT_EQ(record, want);
  EXPECT_NE(out.out.find("📥 Download: " + std::to_string(SIZE) + " / " + std::to_string(SIZE) + " (100%)\n"),
            std::string::npos);
  // One progress line per step of 5 percent, however many chunks arrive within the step.
  std::vector<int> steps;
  // Collects the percentage from each progress line: stoi starts after the bracket and stops at
  // the percent sign, so "(100%)" gives 100. Moving on by one character keeps find from returning
  // the same line again.
  for (std::size_t at = 0; (at = out.out.find("📥 Download: ", at)) != std::string::npos; ++at) {
    const auto open = out.out.find('(', at);
    steps.push_back(std::stoi(out.out.substr(open + 1)));
  }
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Multiples of 5 in strictly rising order. Steps may be skipped when a chunk is large, but
    // none may come twice.
    EXPECT_EQ(steps[i] % 5, 0) << steps[i];
    if (i > 0) {
      EXPECT_GT(steps[i], steps[i - 1]) << "the " << steps[i] << "% line came twice";
    }
  }
  // The size is shown in units of 1 << 20 bytes, so 3145728 becomes 3MB.
  EXPECT_NE(out.out.find("✅ Download complete: \"" + target().string() + "\" (3MB)\n"), std::string::npos);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 1u);
  // With nothing on disk, the request asks for the whole file.
  EXPECT_EQ(gets[0]["range"], nullptr);

  // Started again: checked with HEAD, not fetched again.
  f().reset();
  // The reset also dropped the source, so the payload is served again under the same tag. The
  // record on disk holds that tag, which is what lets the HEAD check succeed.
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
  // No body was requested: the one HEAD was enough.
  EXPECT_EQ(f().log_of("bucket", "GET").size(), 0u);
  EXPECT_EQ(f().log_of("bucket", "HEAD").size(), 1u);
}

// The partial holds 400 * 1024 = 409600 bytes and its record carries the server's current tag, so
// the download may continue from there with a single GET.
TEST_F(UpdateDownload, ResumesWithRangeAndIfRange) {
  make_partial(400 * 1024);
  json first;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    // Polled straight after the start: the held bytes must already be counted then, so the page
    // does not begin at zero.
    first = poll();
    json last = wait_done();
    EXPECT_EQ(last["error"], nullptr) << last;
    EXPECT_EQ(last["resume_offset"], 400 * 1024);
  });
  EXPECT_EQ(first["downloaded"], 400 * 1024);
  EXPECT_EQ(first["total"], SIZE);
  // 409600 of 3145728 is 13.02 percent, shown as 13.
  EXPECT_EQ(first["percent"], 13);
  EXPECT_EQ(first["resume_offset"], 400 * 1024);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["range"], "bytes=409600-");
  // If the tag no longer matched, If-Range would make the server send the whole file with status
  // 200 instead of a range of a different one.
  EXPECT_EQ(gets[0]["if_range"], TAG);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
  EXPECT_NE(out.err.find("↩️  Resuming at byte 409600 of 3145728 (13%)\n"), std::string::npos);
}

TEST_F(UpdateDownload, ServersThatBotchTheResumeAreRestartedCleanly) {
  // Each case spoils the first answer to a resume from byte 409600 in its own way. The hash must
  // come out right in all of them, so none of the wrong bytes may stay in the file.
  struct Case {
    const char* name;
    json step;
    std::string line;
    // How many GETs the case needs. A server that ignores the range already sends the whole file,
    // so that same answer is used and one is enough; the others have to ask again.
    std::size_t gets;
  } cases[] = {
      {"range ignored",
       {{"ignore_range", true}},
       "⚠️  Server ignored the resume range; restarting the download\n",
       1},
      {"wrong start",
       {{"wrong_start", 0}},
       "⚠️  206 Content-Range mismatch (Some(\"bytes 0-3145727/3145728\") for offset 409600); restarting\n",
       2},
      {"no tag",
       {{"no_etag", true}},
       "⚠️  206 response omitted a strong ETag; restarting instead of splicing\n",
       2},
      {"other tag",
       {{"etag", "\"other\""}},
       "⚠️  The file on the server changed since the update check; restarting the download instead of splicing two versions together\n",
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
    // Overwrites the complete file and record left by the previous case, so each one starts from
    // the same 409600 bytes.
    make_partial(400 * 1024);
    f().script("bucket", path(), json::array({c.step}));
    json last;
    auto out = unit::capture([&] {
      ASSERT_TRUE(start(url()));
      last = wait_done();
    });
    EXPECT_EQ(last["error"], nullptr) << last;
    EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
    // Checked per case because the end result is the same for all; only this line tells which
    // fault was recognised. For the oversize case it is 3145728 + 1000 = 3146728 bytes.
    EXPECT_NE(out.err.find(c.line), std::string::npos) << out.err;
    auto gets = f().log_of("bucket", "GET");
    ASSERT_EQ(gets.size(), c.gets);
    EXPECT_EQ(gets[0]["range"], "bytes=409600-");
    // After an answer that cannot be joined to the partial, the next request must drop the Range
    // and begin at zero. The oversize case is left out, so its second request is not pinned down
    // here.
    if (c.gets == 2 && std::string(c.name) != "oversize") {
      EXPECT_EQ(gets[1]["range"], nullptr);
    }
  }
}

// All bytes are on disk, but neither the record nor the page knows the total, so the file cannot
// be recognised as complete beforehand. Asking for a range that starts at byte 3145728 lies past
// the end; the server's 416 names the total, and since it equals the local size the file is
// accepted.
TEST_F(UpdateDownload, CompleteFileVerifiedBy416) {
  make_partial(SIZE, TAG, nullptr);
  json last;
  auto out = unit::capture([&] {
    // The 0 withholds the size that the page would otherwise supply.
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
  // One HEAD to find the mismatch, then one GET without a Range: the old bytes are not used as a
  // starting point.
  EXPECT_EQ(f().log_of("bucket", "HEAD").size(), 1u);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["range"], nullptr);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
}

// Without a tag there is no way to tell whether the file is still the same one, so the bytes from
// a broken attempt are not resumed.
TEST_F(UpdateDownload, WithoutStrongTagsEveryRetryStartsFromZero) {
  f().reset();
  // Replaces the source from SetUp with one that sends no tag.
  f().file_source("bucket", path(), payload_, nullptr);
  // The first attempt ends after 1 MiB, enough data that a resume would have been worthwhile had
  // it been allowed.
  f().script("bucket", path(), json::array({{{"close_after", 1 << 20}}}));
  ASSERT_TRUE(start(url()));
  json last = wait_done();
  EXPECT_EQ(last["error"], nullptr) << last;
  EXPECT_EQ(last["resume_offset"], 0);
  auto gets = f().log_of("bucket", "GET");
  ASSERT_EQ(gets.size(), 2u);
  // The second GET asks for the whole file, unlike the early close with a strong tag, which
  // continues at byte 1048576.
  EXPECT_EQ(gets[1]["range"], nullptr);
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
}

}  // namespace
