// The installer download through its page commands, against the stand-in release servers over
// TLS: retries and their final failure, stalls, early ends, abort, supersession and refused
// addresses.
#include <fmt/format.h>

#include "download_fixture.hpp"

namespace {

using namespace update_download_test;

// The sticky step answers each request with 503, so all 8 attempts are used up and the log holds 8
// GETs. The 1000 bytes held at the start must survive that failure together with their resume
// record.
TEST_F(UpdateDownload, RetryableStatusOnEveryAttempt) {
  make_partial(1000);
  f().script("bucket", path(), json::array({{{"status", 503}, {"body", "busy"}, {"sticky", true}}}));
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    last = wait_done();
  });
  // The same text appears twice: bare as the last retry error, and behind the attempt count in the
  // final error.
  const std::string text = "HTTP 503 Service Unavailable - " + url();
  EXPECT_EQ(last["error"], "Download failed after 8 of 8 attempts: " + text);
  EXPECT_EQ(last["last_retry_error"], text);
  EXPECT_EQ(f().log_of("bucket", "GET").size(), 8u);
  EXPECT_EQ(fs::file_size(target()), 1000u);  // the partial is kept for the next start
  EXPECT_TRUE(fs::exists(update::resume_record_path(target())));
  // The three samples show the growth and its limit: 2 s before retry 1, 16 s before retry 4, and
  // 30 s before retry 7, where further doubling would have given 128 s. Doubling up to that limit
  // adds up to 120 s over seven retries, more than the 60 s wait_done allows, so the test depends
  // on the fixture's config pausing for less time than the lines announce.
  for (const char* line : {"⏳ Retry 1 after 2s...\n", "⏳ Retry 4 after 16s...\n", "⏳ Retry 7 after 30s...\n"})
    EXPECT_NE(out.out.find(line), std::string::npos) << line;
}

// Statuses that end the download on the first answer. Their texts differ: 403 carries the attempt
// count, here 1 of 8, while 404 is reported without it.
TEST_F(UpdateDownload, FinalStatuses) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {403, "Download failed after 1 of 8 attempts: HTTP 403 Forbidden - "},
      {404, "HTTP 404 Not Found: "},
  };
  for (const auto& c : cases) {
    // Clears the request log as well, so the count of one GET below belongs to this case alone.
    f().reset();
    f().script("bucket", path(), json::array({{{"status", c.status}}}));
    ASSERT_TRUE(start(url()));
    json last = wait_done();
    EXPECT_EQ(last["error"], c.error + url());
    // A single request shows that no retry followed, which the error text for 404 would not
    // reveal.
    EXPECT_EQ(f().log_of("bucket", "GET").size(), 1u);
  }
}

// Both cases break the transfer after 1 << 20 = 1048576 bytes, once by silence and once by closing
// the connection. The second attempt must ask for the rest from exactly that byte, and the final
// hash shows that the two pieces fit together.
TEST_F(UpdateDownload, StallsAndEarlyEndsResume) {
  struct Case {
    const char* name;
    json step;
    std::string retry_error;
  } cases[] = {
      {"stall",
       {{"stall_after", 1 << 20}},
       "Download stalled: no data for 90 seconds. The connection went quiet without finishing; it will resume from where it stopped."},
      {"early close",
       {{"close_after", 1 << 20}},
       "Network error: connection interrupted (check your internet)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stall ends at the silence limit, which the case waits for.
    auto config = f().config();
    // The config is taken afresh from the fixture in each round, so the timings set for the stall
    // do not carry over into the early close.
    if (std::string_view(c.name) == "stall") config.timings = updatetest::waited_timings();
    update::testing::set_config(config);
    f().reset();
    f().file_source("bucket", path(), payload_, TAG);
    // The previous case leaves a complete file and its record. Kept, they would be verified on
    // disk and the new case would make no GET at all.
    update::remove_partial_and_resume_record(target());
    // The step is not sticky, so it spoils the first request and the second is served normally
    // from the file source.
    f().script("bucket", path(), json::array({c.step}));
    json last;
    auto out = unit::capture([&] {
      ASSERT_TRUE(start(url()));
      last = wait_done();
    });
    EXPECT_EQ(last["error"], nullptr) << last;
    EXPECT_EQ(last["last_retry_error"], c.retry_error);
    // One failure and one success: the retry error stays visible in the progress although the
    // download ended without an error.
    EXPECT_EQ(last["attempt"], 2);
    EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
    auto gets = f().log_of("bucket", "GET");
    ASSERT_EQ(gets.size(), 2u);
    // The offset is the number of bytes that arrived before the break, and If-Range carries the
    // tag so that a changed file would be sent whole instead of as a continuation.
    EXPECT_EQ(gets[1]["range"], "bytes=1048576-");
    EXPECT_EQ(gets[1]["if_range"], TAG);
    if (std::string(c.name) == "stall") {
      EXPECT_NE(out.err.find("⚠️  Chunk read timeout\n"), std::string::npos);
    }
  }
}

TEST_F(UpdateDownload, ABodyPastTheExpectedSizeIsCutOffThereAndFetchedAgain) {
  // The server sends the file, then 8 MiB more without announcing a length: the download stops
  // once it passes the expected size instead of writing until the disk is full.
  constexpr std::size_t TRAILING = 8u << 20;
  // The two cases differ in where the expected size comes from. The first holds nothing and relies
  // on the size given by the page; the second passes 0 and holds 400 KiB, so the size has to come
  // from the total in the 206 answer's range.
  struct Case {
    const char* name;
    std::size_t partial;  // bytes held before the start (resumed with a 206)
    std::uint64_t page_size;
  } cases[] = {
      {"200 without length, the page's size", 0, SIZE},
      {"206 without length, the range's total", 400 * 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f().reset();
    f().file_source("bucket", path(), payload_, TAG);
    update::remove_partial_and_resume_record(target());
    // Without a partial there is no Range header, and the server answers 200 instead of 206.
    if (c.partial != 0) make_partial(c.partial);
    f().script("bucket", path(), json::array({{{"no_length", true}, {"trailing", TRAILING}}}));
    json last;
    auto out = unit::capture([&] {
      ASSERT_TRUE(start(url(), c.page_size));
      last = wait_done();
    });
    EXPECT_EQ(last["error"], nullptr) << last;
    EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
    const std::string retry = last.value("last_retry_error", "");
    const std::string start_text = "Downloaded file size ",
                      end_text = fmt::format(" exceeded expected {} bytes", SIZE);
    // The byte count in the middle depends on how the chunks fall, so only the fixed text around
    // it is compared. This has to hold before the number is cut out, since the lengths of both
    // texts are used for that.
    ASSERT_TRUE(retry.starts_with(start_text) && retry.ends_with(end_text)) << retry;
    const auto reported =
        std::stoull(retry.substr(start_text.size(), retry.size() - start_text.size() - end_text.size()));
    // The count must lie between 3145728 and 3145728 + 8388608 = 11534336, both excluded: past the
    // limit, yet short of the whole body.
    EXPECT_GT(reported, SIZE);
    EXPECT_LT(reported, SIZE + TRAILING) << "stopped only at the end of the body";
    // The cut-off attempt and the clean one that follows it.
    EXPECT_EQ(f().log_of("bucket", "GET").size(), 2u);
  }
}

// An answer with status 200 can still fail while its headers are being received. That must count
// as a failed attempt and be retried, and the reason must reach the page in the client library's
// wording.
TEST_F(UpdateDownload, HeadersLargerThanTheClientTakesAreAReceiveErrorInItsOwnWords) {
  json headers = json::object();
  // Five values of 90,000 bytes each, 450,000 bytes of headers in all.
  for (int i = 0; i < 5; ++i) headers[fmt::format("X-Large-{}", i)] = std::string(90'000, 'a');
  f().script("bucket", path(), json::array({{{"status", 200}, {"headers", headers}, {"body", "x"}}}));
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    last = wait_done();
  });
  EXPECT_EQ(last["error"], nullptr) << last;
  const std::string retry = last.value("last_retry_error", "");
  EXPECT_NE(retry.find("Too large response headers"), std::string::npos) << retry;
  // The generic prefix must be absent, so the specific reason is not buried under it.
  EXPECT_EQ(retry.find("Request error"), std::string::npos) << retry;
  // The log line is built from the same text as the progress, which ties both reports to one
  // message.
  EXPECT_NE(out.err.find("⚠️  Download attempt 1 failed: " + retry + "\n"), std::string::npos) << out.err;
  EXPECT_EQ(updatetest::sha256_of_file(target()), sha_);
}

// Aborting between two attempts, when no transfer is running. The pause must end early, and the
// outcome is told as aborted with no error, even though a retry error had already been recorded.
TEST_F(UpdateDownload, AbortDuringTheBackOff) {
  auto c = f().config();
  // Raised so that the pause is still running when the abort arrives.
  c.timings.backoff_unit = std::chrono::milliseconds(10'000);
  c.timings.backoff_cap = std::chrono::milliseconds(10'000);
  update::testing::set_config(c);
  // Sticky, so that a second request, if one went out, would get the same 503 and show up in the
  // log.
  f().script("bucket", path(), json::array({{{"status", 503}, {"sticky", true}}}));
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    // The failure is told as the back-off begins: an abort from then on ends the back-off.
    while (!poll().contains("last_retry_error")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(call("abort_update_download"));
    json last = wait_done();
    EXPECT_EQ(last["aborted"], true);
    EXPECT_EQ(last["error"], nullptr);
  });
  // The 20 s pause was cut short: no second request went out.
  EXPECT_NE(out.err.find("⚠️  Download cancelled during retry backoff\n"), std::string::npos);
  // One GET proves that the abort ended the download and did not merely skip the rest of the
  // pause.
  EXPECT_EQ(f().log_of("bucket", "GET").size(), 1u);
}

// Aborting in the middle of a transfer. The trickled body keeps the download going long enough for
// the abort to arrive after the first bytes and before the last.
TEST_F(UpdateDownload, AbortEndsAtTheNextWait) {
  f().script("bucket", path(), json::array({{{"trickle", json::array({64 * 1024, 0.05})}}}));
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    while (poll()["downloaded"] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(call("abort_update_download"));
    // The flag is visible in the first poll after the abort command returns; wait_done then waits
    // for the download itself to stop.
    EXPECT_EQ(poll()["aborted"], true);
    json last = wait_done();
    EXPECT_EQ(last["aborted"], true);
    EXPECT_EQ(last["error"], nullptr);
    // Fewer bytes than the whole file, so the transfer really was cut short.
    EXPECT_LT(last["downloaded"].get<std::uint64_t>(), SIZE);
  });
  EXPECT_NE(out.err.find("⚠️  Download cancelled while reading stream\n"), std::string::npos);
}

// There is one progress for the page, and a second start takes it over. The same payload is served
// under another name and tag, so the two downloads can be told apart by file name while the hash
// check stays the same.
TEST_F(UpdateDownload, SecondStartSupersedesTheFirst) {
  const std::string other = f().base("bucket") + "/Tovrane_0.6.19_linux_amd64.squashfs";
  f().file_source("bucket", "/Tovrane_0.6.19_linux_amd64.squashfs", payload_, "\"inst-8\"");
  // Only the first address trickles, which keeps that download busy until the second start
  // arrives.
  f().script("bucket", path(), json::array({{{"trickle", json::array({64 * 1024, 0.05})}}}));
  json last;
  auto out = unit::capture([&] {
    ASSERT_TRUE(start(url()));
    while (poll()["downloaded"] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(start(other));
    // The first download was cancelled, yet this must read false: the progress already belongs to
    // the second one.
    EXPECT_EQ(poll()["aborted"], false);
    last = wait_done();
  });
  EXPECT_EQ(last["error"], nullptr) << last;
  EXPECT_EQ(last["downloaded"], SIZE);
  // The end of the first download must not leak into the second one's progress as a failed
  // attempt.
  EXPECT_FALSE(last.contains("last_retry_error"));
  EXPECT_EQ(updatetest::sha256_of_file(updates() / "Tovrane_0.6.19_linux_amd64.squashfs"), sha_);
  // The first download's files were cleared away as stale by the second.
  EXPECT_FALSE(fs::exists(target()));
  // The first stopped where the cancel found it: waiting for data ("cancelled while reading
  // stream"), or with a chunk in hand, which it no longer counts since the progress is the
  // second's. Either way it never completed.
  EXPECT_EQ(out.out.find("Tovrane_0.6.18_linux_amd64.squashfs\" ("), std::string::npos) << out.out;
}

// Four addresses fail the check before anything happens: a local file, the right host and port
// over plain http, the CDN, and a loopback address with no port. The CDN is refused as a starting
// address although a redirect may lead there.
TEST_F(UpdateDownload, RefusedAddressesRequestNothing) {
  // Taken before the refused starts so that the progress can be compared as a whole afterwards.
  const json before = poll();
  for (const std::string& bad :
       {std::string("file:///etc/passwd"),
        "http://" + f().announcement()["hosts"]["bucket"].get<std::string>() + ":" +
            std::to_string(f().announcement()["ports"]["bucket"].get<int>()) + path(),
        f().base("cdn") + path(), std::string("https://127.0.0.1/") + INSTALLER}) {
    // The refusal is the command's own answer, not an error found later by polling.
    auto answer = start(bad);
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error(), "Invalid download URL") << bad;
  }
  // A refused start leaves no trace: the progress is unchanged, the log has no request, and the
  // updates folder was not even created.
  EXPECT_EQ(poll(), before);
  EXPECT_TRUE(f().log().empty());
  EXPECT_FALSE(fs::exists(updates()));
}

}  // namespace
