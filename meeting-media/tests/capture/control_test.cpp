// The control loop over the line protocol, with scripted sources: the live preview's packets,
// switching it off, the ways a recording ends, closed standard streams, and the system track's
// start retry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "helper_process.hpp"
#include "support/wait_until.hpp"

namespace capture_test {
namespace {

std::map<std::string, std::string> scripted(const std::string& microphone, const std::string& system = "") {
  std::map<std::string, std::string> env{{"TOVRANE_TEST_MIC_SOURCE", microphone}};
  if (!system.empty()) env["TOVRANE_TEST_SYSTEM_SOURCE"] = system;
  return env;
}

// `line` with a NUL byte and then `tail` before its newline.
std::string with_nul(std::string line, const std::string& tail) {
  line.insert(line.size() - 1, std::string(1, '\0') + tail);
  return line;
}

std::vector<std::string> record_args(const fs::path& archive, bool system) {
  std::vector<std::string> args{helper_path().string(), "--record", archive.string()};
  if (system) args.push_back("--system");
  return args;
}

TEST(CaptureControl, LivePreviewIsContinuous16kHzAcrossPollsUntilDisabled) {
  TempDir dir;
  const auto spawned = std::chrono::steady_clock::now();
  Child helper(record_args(dir.path() / "rec", true), scripted("tone=1000", "tone=440"));
  ASSERT_TRUE(await_reply(helper, 0, 60s)) << helper.stderr_text();

  // Polls until a few of them have brought two seconds of preview between them.
  std::vector<nlohmann::json> packets;
  int replies_with_audio = 0;
  std::uint64_t audio_ns = 0;
  std::uint64_t id = 1;
  for (; audio_ns < 2'000'000'000u || replies_with_audio < 5; ++id) {
    ASSERT_LT(id, 2000u) << "the preview stopped coming";
    ASSERT_TRUE(helper.send(request(id, "poll")));
    auto reply = await_reply(helper, id, 60s);
    ASSERT_TRUE(reply) << helper.stderr_text();
    EXPECT_TRUE(reply->at("live_failure").is_null());
    if (!reply->at("audio").empty()) ++replies_with_audio;
    for (const auto& packet : reply->at("audio")) {
      audio_ns += packet.at("pcm").size() / 2 * 62500;
      packets.push_back(packet);
    }
    std::this_thread::sleep_for(150ms);
  }
  // The sources play in real time: no more preview than time went by since the helper started.
  const auto lived =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - spawned);
  EXPECT_LE(audio_ns, static_cast<std::uint64_t>(lived.count()));
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& pcm = packets[i].at("pcm");
    ASSERT_EQ(pcm.size() % 2, 0u);
    const auto pts = packets[i].at("pts_ns").get<std::uint64_t>();
    if (i == 0)
      EXPECT_LT(pts, 100'000'000u);
    else
      EXPECT_EQ(
          pts, packets[i - 1].at("pts_ns").get<std::uint64_t>() + packets[i - 1].at("pcm").size() / 2 * 62500)
          << "packet " << i;
    for (std::size_t b = 0; b + 1 < pcm.size(); b += 2)
      samples.push_back(static_cast<std::int16_t>(pcm[b].get<int>() | (pcm[b + 1].get<int>() << 8)));
  }
  // Both tones are in the mix, at 16 kHz.
  EXPECT_GT(tone_share(samples, 16000, 440), 0.05);
  EXPECT_GT(tone_share(samples, 16000, 1000), 0.05);

  ASSERT_TRUE(helper.send(request(id, "disable_live")));
  auto disabled = await_reply(helper, id, 60s);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->at("live_failure"), "subscriber_disabled");
  EXPECT_TRUE(disabled->at("audio").empty());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(helper.send(request(++id, "poll")));
  auto after = await_reply(helper, id, 60s);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->at("audio").empty());
  EXPECT_EQ(after->at("live_failure"), "subscriber_disabled");

  ASSERT_TRUE(helper.send(request(++id, "stop")));
  auto last = await_reply(helper, id, 60s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("phase"), "stopped");
  EXPECT_EQ(last->at("live_failure"), "subscriber_disabled");
  EXPECT_EQ(helper.wait(60s), 0);
}

// How a recording ends: the final line's reason, its id and the exit status.
TEST(CaptureControl, EndingsByStopEndOfInputAndInvalidLines) {
  struct Case {
    const char* name;
    std::string input;  // sent after the first status line; empty closes the input
    std::uint64_t final_id;
    const char* reason;
    int status;
  };
  const std::vector<Case> cases = {
      {"stop", request(5, "stop"), 5, "requested", 0},
      {"end of input", "", 0, "owner_disconnected", 0},
      {"zero id", request(0, "poll"), 0, "invalid_protocol", 1},
      {"unknown command", "{\"version\":1,\"id\":3,\"command\":\"pause\"}\n", 0, "invalid_protocol", 1},
      // A JSON reader stops at a NUL byte and skips a byte-order mark: neither may hide a line's fault.
      {"NUL then more bytes", with_nul(request(3, "poll"), "{}"), 0, "invalid_protocol", 1},
      {"NUL then nothing", with_nul(request(3, "poll"), ""), 0, "invalid_protocol", 1},
      {"byte-order mark", "\xEF\xBB\xBF" + request(3, "poll"), 0, "invalid_protocol", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Child helper(record_args(dir.path() / "rec", false), scripted("ramp"));
    ASSERT_TRUE(await_reply(helper, 0, 60s)) << helper.stderr_text();
    if (c.input.empty())
      helper.close_stdin();
    else
      ASSERT_TRUE(helper.send(c.input));
    std::optional<nlohmann::json> last;
    while (auto line = helper.read_line(60s)) {
      auto json = nlohmann::json::parse(*line);
      if (json.at("phase") == "stopped") last = json;
    }
    ASSERT_TRUE(last) << helper.stderr_text();
    EXPECT_EQ(last->at("id"), c.final_id);
    EXPECT_EQ(last->at("reason"), c.reason);
    EXPECT_EQ(helper.wait(60s), c.status);
    if (c.status == 1) {
      EXPECT_NE(
          helper.stderr_to_end(30s).find(std::string("Meeting media worker: Recording stopped: ") + c.reason),
          std::string::npos);
    }
    EXPECT_TRUE(fs::exists(dir.path() / "rec" / "terminal.json"));
  }
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Started with standard output or standard error closed, the helper still records into an
// archive whose `owner.lock` stays empty: nothing meant for the closed stream lands in a file.
TEST(CaptureControl, ClosedStandardOutputOrErrorIsNeverAnArchiveFile) {
  {
    SCOPED_TRACE("standard output closed");
    TempDir dir;
    const fs::path archive = dir.path() / "rec";
    Child helper(record_args(archive, false), scripted("ramp"), {STDOUT_FILENO});
    // Without status lines, the stage lines tell when capture runs.
    ASSERT_TRUE(helper.wait_for_stderr("native_startup_stage first_frames\n", 60s)) << helper.stderr_text();
    // Stopped once some audio is in the archive.
    const auto written = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(archive, ec))
        if (entry.path().filename().string().find("part-") != std::string::npos && entry.file_size(ec) > 44)
          return true;
      return false;
    };
    ASSERT_TRUE(test_support::wait_until(written)) << helper.stderr_text();
    ASSERT_TRUE(helper.send(request(5, "stop")));
    // The recording runs to its end as for an owner that closed its end of the pipe.
    EXPECT_EQ(helper.wait(60s), 0) << helper.stderr_text();
    EXPECT_EQ(slurp(archive / "owner.lock"), "");
    auto terminal = nlohmann::json::parse(slurp(archive / "terminal.json"));
    EXPECT_EQ(terminal.at("phase"), "stopped");
    EXPECT_EQ(terminal.at("reason"), "requested");
    EXPECT_EQ(terminal.at("live_failure"), "control_output_closed");
  }
  {
    SCOPED_TRACE("standard error closed");
    TempDir dir;
    const fs::path archive = dir.path() / "rec";
    Child helper(record_args(archive, false), scripted("ramp"), {STDERR_FILENO});
    ASSERT_TRUE(await_reply(helper, 0, 60s));
    ASSERT_TRUE(helper.send(request(5, "stop")));
    auto last = await_reply(helper, 5, 60s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at("phase"), "stopped");
    EXPECT_EQ(last->at("reason"), "requested");
    EXPECT_TRUE(last->at("live_failure").is_null());
    EXPECT_EQ(helper.wait(60s), 0);
    EXPECT_EQ(slurp(archive / "owner.lock"), "");
    EXPECT_TRUE(fs::exists(archive / "terminal.json"));
  }
}

TEST(CaptureControl, SystemTrackNotFoundAtStartIsRetriedOnAFreshDevice) {
  TempDir dir;
  Child helper(record_args(dir.path() / "rec", true), scripted("ramp", "tone=440,notfound=2"));
  auto first = await_reply(helper, 0, 60s);
  ASSERT_TRUE(first) << helper.stderr_text();
  EXPECT_EQ(first->at("quality_warnings"), 1);
  EXPECT_EQ(first->at("first_warning"), "system capture start recovered after 3 attempts");
  ASSERT_TRUE(helper.send(request(1, "stop")));
  EXPECT_TRUE(await_reply(helper, 1, 60s));
  EXPECT_EQ(helper.wait(60s), 0);
}

TEST(CaptureControl, SystemTrackThatStaysMissingFailsTheStart) {
  TempDir dir;
  Child helper(record_args(dir.path() / "rec", true), scripted("ramp", "notfound=100"));
  EXPECT_EQ(helper.wait(60s), 1);
  EXPECT_NE(helper.stderr_to_end(30s).find("Meeting media worker: Capture pipeline failed on track 1"),
            std::string::npos)
      << helper.stderr_text();
}

TEST(CaptureControl, TimestampHolesAreCountedAsGaps) {
  TempDir dir;
  Child helper(record_args(dir.path() / "rec", false), scripted("ramp,holes=500:50"));
  ASSERT_TRUE(await_reply(helper, 0, 60s)) << helper.stderr_text();
  // Stopped once the polls show two holes counted.
  std::uint64_t id = 1;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;; ++id) {
    ASSERT_TRUE(helper.send(request(id, "poll")));
    auto reply = await_reply(helper, id, 60s);
    ASSERT_TRUE(reply) << helper.stderr_text();
    if (reply->at("gap_count").get<int>() >= 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << reply->dump();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(helper.send(request(++id, "stop")));
  auto last = await_reply(helper, id, 60s);
  ASSERT_TRUE(last);
  EXPECT_GE(last->at("gap_count").get<int>(), 2);
  EXPECT_GE(last->at("total_lost_ms").get<int>(), 100);
  EXPECT_EQ(last->at("longest_gap_ms"), 50);
  EXPECT_EQ(helper.wait(60s), 0);
}

}  // namespace
}  // namespace capture_test
