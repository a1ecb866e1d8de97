// Standard-error keeping, start-up traces, failure texts and the reading of status lines with
// their live audio, on the supervisor's state directly.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "protocol.hpp"
#include "meeting_media_host/session_state.hpp"
#include "meeting_media_host/text.hpp"

namespace meeting_media_host {
namespace {

TEST(MediaHostDiagnostics, StageLineRules) {
  struct Case {
    std::string line;
    bool stage;
  };
  // A stage name consists of lower-case letters, digits and underscores in these cases, 1 to 48
  // characters long; both line endings are accepted. The prefix must start the line, so a leading
  // space makes it ordinary output.
  const Case cases[] = {
      {"native_startup_stage gst_init_done\n", true},
      {"native_startup_stage gst_init_done\r\n", true},
      {"native_startup_stage Gst_init\n", false},
      {"native_startup_stage \n", false},
      {"native_startup_stage " + std::string(49, 'a') + "\n", false},
      {"native_startup_stage " + std::string(48, 'a') + "\n", true},
      {" native_startup_stage leading_space\n", false},
  };
  for (const auto& c : cases) {
    State s;
    s.record_stderr_line(c.line);
    EXPECT_EQ(s.stages.size(), c.stage ? 1u : 0u) << c.line;
    // A line goes to one place only: a stage stays out of the tail, and what is not a stage is
    // kept there.
    EXPECT_EQ(s.stderr_tail.empty(), c.stage) << c.line;
  }
}

TEST(MediaHostDiagnostics, StagesAreUniqueAndCappedAt32) {
  State s;
  s.record_stderr_line("native_startup_stage gst_init_done\n");
  s.record_stderr_line("native_startup_stage gst_init_done\n");
  EXPECT_EQ(s.stages.size(), 1u);
  for (int i = 0; i < 40; ++i) s.record_stderr_line("native_startup_stage s" + std::to_string(i) + "\n");
  EXPECT_EQ(s.stages.size(), 32u);
  // The first name and s0 to s30 make 1 + 31 = 32 stages, so s31 to s39 are dropped and the trace
  // reports the last one kept.
  EXPECT_EQ(s.startup_trace().stage, "s30");
  // Repeated and surplus stages are discarded and do not spill into the tail.
  EXPECT_TRUE(s.stderr_tail.empty());
  State empty;
  auto trace = empty.startup_trace();
  // With no stage recorded, the trace falls back to "spawned", and its text omits the warnings
  // when there are none.
  EXPECT_EQ(trace.stage, "spawned");
  EXPECT_EQ(to_text(trace).find("warnings"), std::string::npos);
}

TEST(MediaHostDiagnostics, LongStderrWithoutNewlineArrivesInPiecesAndTheTailKeeps8KiB) {
  auto shared = std::make_shared<Shared>();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  std::thread reader(read_diagnostics, sys::UniqueFd(fds[0]), shared);
  // 10000 bytes fit into a pipe of the usual Linux capacity, so one write takes them all.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), 10000);
  ::close(fds[1]);
  // The reader ends at end of file, which it sees only once the write end is closed; joining
  // before that would hang.
  reader.join();
  // Drops the first 1808 bytes. The alphabet repeats every 26 bytes and 1808 is no multiple of 26,
  // so a tail cut at the wrong end would not match.
  EXPECT_EQ(shared->state.stderr_tail, bytes.substr(10000 - 8192));
  // The finished reader has taken itself out of the set, leaving only the one for standard output.
  EXPECT_EQ(shared->readers.load(), STDOUT_READER);
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(MediaHostDiagnostics, AppendedTailIsCutToTheMessageBudgetAndReplacedNotRepeated) {
  State s;
  s.stderr_tail = repeat("é", 8000);  // 8000 characters of two bytes each
  Failure f{"shutdown_timeout", repeat("m", 10000), std::nullopt};
  s.append_stderr(f);
  // The budget counts characters, not bytes: 10000 of message, 29 of marker and 6355 of tail make
  // 16384, although each "é" takes two bytes.
  EXPECT_EQ(text::scalars(f.message), 16384u);
  EXPECT_EQ(f.message.substr(10000, TAIL_MARKER.size()), TAIL_MARKER);
  EXPECT_EQ(text::scalars(f.message.substr(10000 + TAIL_MARKER.size())), 6355u);

  s.stderr_tail = "later line\n";
  s.append_stderr(f);
  // The second call finds the marker, removes it with the old tail, and appends the current one
  // without its line break.
  EXPECT_EQ(f.message, repeat("m", 10000) + std::string(TAIL_MARKER) + "later line");

  s.stderr_tail.clear();
  s.append_stderr(f);
  // An empty tail takes the marker away too, which restores the original message.
  EXPECT_EQ(f.message, repeat("m", 10000));

  s.stderr_tail = "tail";
  // 16355 characters plus the 29 of the marker already fill the 16384, so no tail would fit and
  // the message stays without a marker.
  Failure full{"startup_timeout", repeat("m", 16355), std::nullopt};
  s.append_stderr(full);
  EXPECT_EQ(full.message, repeat("m", 16355));
}

TEST(MediaHostDiagnostics, FirstFailureWinsAndIsCutTo4096Characters) {
  Shared shared;
  shared.fail("wait_failed", repeat("x", 5000));
  // The second failure is ignored: what follows the first is often just its consequence.
  shared.fail("invalid_reply", "later");
  ASSERT_TRUE(shared.state.failure);
  EXPECT_EQ(shared.state.failure->kind, "wait_failed");
  EXPECT_EQ(shared.state.failure->message.size(), 4096u);
  EXPECT_TRUE(shared.state.failure->startup);  // built before the helper started
  EXPECT_TRUE(shared.stop);
}

TEST(MediaHostDiagnostics, WarningsAreCapped) {
  State s;
  for (int i = 0; i < 10; ++i) s.add_warning(repeat("w", 300));
  EXPECT_EQ(s.warnings.size(), 8u);
  EXPECT_EQ(s.warnings[0].size(), 256u);
}

// The helper's texts read as the program's own: decoded and trimmed by the shared rule (one U+FFFD
// per byte that starts no well-formed sequence), wherever the supervisor shows them.
TEST(MediaHostDiagnostics, HelperTextsAreDecodedAndTrimmedByTheSharedRule) {
  const std::string FFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, shown;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"cut \xE2\x82", "cut " + FFFD + FFFD},
      {"\xF0\x9F\x98x", FFFD + FFFD + FFFD + "x"},
      {"bad \xFF byte", "bad " + FFFD + " byte"},
  };
  for (const auto& c : cases) {
    // Checks the table against the shared decoder before using it below. The leading colons are
    // needed, since inside this namespace a plain "text" means meeting_media_host::text.
    ASSERT_EQ(::text::lossy_utf8(c.bytes), c.shown) << c.shown;
    State s;
    s.add_warning(c.bytes);
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0], c.shown);

    Shared shared;
    shared.fail("wait_failed", c.bytes);
    ASSERT_TRUE(shared.state.failure);
    EXPECT_EQ(shared.state.failure->message, c.shown);

    // The tail is trimmed of Unicode white space (U+3000 and U+00A0 among it) after decoding.
    State tail;
    tail.stderr_tail = "\xE3\x80\x80" + c.bytes + "\xC2\xA0\n";
    Failure f{"shutdown_timeout", "stopped", std::nullopt};
    tail.append_stderr(f);
    EXPECT_EQ(f.message, "stopped" + std::string(TAIL_MARKER) + c.shown);
  }
}

// The extra text is spliced in before the audio key, so it must begin with its own comma.
std::string status_line(std::string_view extra = "", std::string_view audio = "[]") {
  return std::string(
             R"({"id":0,"version":1,"phase":"recording","captured_frames":480,"levels":[0.5,null],)"
             R"("quality_warnings":1,"first_warning":null,"live_failure":null,"reason":"recording")") +
         std::string(extra) + R"(,"audio":)" + std::string(audio) + "}\n";
}

TEST(MediaHostReplies, DecodingCases) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  };
  // Missing levels are tolerated but missing audio is not, and a repeated key is refused. Arrays
  // are accepted in place of objects, with fields taken by position. An id must be an integer, so
  // 1.0 fails.
  const Case cases[] = {
      {"status line", status_line(), true},
      {"helper's extra counters ignored", status_line(R"(,"gap_count":3)"), true},
      {"duplicate key", status_line(R"(,"phase":"recording")"), false},
      {"levels absent",
       R"({"version":1,"id":0,"phase":"recording","captured_frames":1,"reason":"recording","audio":[]})",
       true},
      {"audio absent", R"({"version":1,"id":0,"phase":"recording","captured_frames":1,"reason":"recording"})",
       false},
      {"pcm byte above 255", status_line("", R"([{"pts_ns":0,"pcm":[256,0]}])"), false},
      {"packet as array", status_line("", R"([[0,[1,2]]])"), true},
      {"whole line as array", R"([1,0,"recording",1,[0,0],0,null,null,"recording",[]])", true},
      {"id as float",
       R"({"version":1,"id":1.0,"phase":"recording","captured_frames":1,"reason":"r","audio":[]})", false},
      {"unknown phase",
       R"({"version":1,"id":1,"phase":"paused","captured_frames":1,"reason":"r","audio":[]})", false},
      {"not json", "this is not json\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(worker::decode_response(c.line).has_value(), c.ok) << c.name;
  auto r = worker::decode_response(status_line(R"(,"gap_count":3)"));
  ASSERT_TRUE(r);
  // A null level is read as silence, and the extra gap_count is carried into the state.
  EXPECT_EQ(r->state.levels[1], 0.0);
  EXPECT_EQ(r->state.gap_count, 3u);
}

// Two bytes make one sample of 62500 ns, so 320 bytes last 160 samples, or 10000000 ns.
Packet packet(std::uint64_t pts, std::size_t bytes) {
  return Packet{pts, std::vector<std::uint8_t>(bytes, 1)};
}

worker::Response recording_reply(std::vector<Packet> audio) {
  worker::Response r;
  r.state.phase = "recording";
  r.state.captured_frames = 480;
  r.audio = std::move(audio);
  return r;
}

TEST(MediaHostReplies, LiveAudioRules) {
  State s;
  apply_reply(s, recording_reply({packet(0, 320), packet(10000000 + 1000000000, 320)}));
  EXPECT_EQ(s.live.size(), 2u);  // a gap is accepted
  EXPECT_TRUE(s.started);
  EXPECT_FALSE(s.live_failure);

  State overlap;
  // The second packet starts 1 ns before the first one ends. The whole live queue is emptied, the
  // good packet included.
  apply_reply(overlap, recording_reply({packet(0, 320), packet(10000000 - 1, 320)}));
  EXPECT_EQ(overlap.live_failure, "host_live_gap_or_overflow");
  EXPECT_TRUE(overlap.live.empty());

  State overflow;
  std::vector<Packet> many;
  // Each packet starts exactly where the previous one ends, so only their number can be at fault.
  for (std::uint64_t i = 0; i < 501; ++i) many.push_back(packet(i * 62500, 2));
  apply_reply(overflow, recording_reply(many));
  EXPECT_EQ(overflow.live_failure, "host_live_packet_overflow");
  apply_reply(overflow, recording_reply({packet(1000000000, 2)}));
  EXPECT_TRUE(overflow.live.empty());  // off for good

  State evict;
  // The same 501 packets, one per reply, are no failure: the queue holds 500 and drops its oldest,
  // so the front is the packet at 62500.
  for (std::uint64_t i = 0; i < 501; ++i) apply_reply(evict, recording_reply({packet(i * 62500, 2)}));
  ASSERT_EQ(evict.live.size(), 500u);
  EXPECT_EQ(evict.live.front().pts_ns, 62500u);
  EXPECT_EQ(evict.live.back().pts_ns, 500u * 62500);

  State odd;
  // Three bytes are not a whole number of two-byte samples.
  apply_reply(odd, recording_reply({packet(0, 3)}));
  EXPECT_EQ(odd.live_failure, "host_live_gap_or_overflow");

  State late;
  // One sample lasts 62500 ns, so the packet's end would overflow 64 bits.
  apply_reply(late, recording_reply({packet(UINT64_MAX - 10, 2)}));
  EXPECT_EQ(late.live_failure, "invalid_live_timestamp");
}

TEST(MediaHostReplies, StoppedLineWithAbnormalReasonRecordsItsKind) {
  State s;
  worker::Response r = recording_reply({});
  r.state.phase = "stopped";
  // The reason of an abnormal stop becomes the failure's kind, under a fixed message. The line
  // still counts as the reply to a stop.
  r.state.reason = "source_stall";
  apply_reply(s, r);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, "source_stall");
  EXPECT_EQ(s.failure->message, "Media process ended abnormally");
  EXPECT_TRUE(s.stop_replied);
  EXPECT_EQ(s.reason, "source_stall");
}

}  // namespace
}  // namespace meeting_media_host
