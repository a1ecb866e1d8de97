// The archive records as the supervisor reads them, the failure record, and both JSON forms.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "meeting_media_host/records.hpp"
#include "support.hpp"

namespace meeting_media_host {
namespace {

using media_host_test::TempDir;
namespace fs = std::filesystem;

// Shared by three tests. `reason` stands last here but before `gap_count` in the text form, so
// decoding and writing this record also shows that the input's key order is not carried over.
constexpr const char* TERMINAL =
    R"({"version":1,"phase":"stopped","captured_frames":96000,"levels":[0.5,null],"quality_warnings":2,)"
    R"("first_warning":null,"live_failure":"subscriber_disabled","gap_count":3,"total_lost_ms":40,)"
    R"("longest_gap_ms":20,"owner_loop_stalls":0,"longest_owner_loop_gap_ms":0,"longest_fragment_seal_ms":7,)"
    R"("reason":"requested"})";

// Replaces any earlier content, and the file is closed when the statement ends, so a read that
// follows sees all of it.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(MediaHostRecords, TerminalDecodesAnyKeyOrderWithNullLevelAsZero) {
  auto t = worker::decode_terminal(TERMINAL);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->captured_frames, 96000u);
  EXPECT_EQ(t->levels[0], 0.5);
  // The null is not kept as a missing level, so the text form further down writes it as `0.0`.
  EXPECT_EQ(t->levels[1], 0.0);
  EXPECT_EQ(t->live_failure, "subscriber_disabled");
  EXPECT_FALSE(t->first_warning);
  EXPECT_EQ(t->gap_count, 3u);
  EXPECT_EQ(t->reason, "requested");
}

TEST(MediaHostRecords, TerminalDecodingCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The closing brace is left off so that a case can either end the object or add members to it
  // first. The optional warning and failure texts and all the later counters are absent.
  const std::string base = R"({"version":1,"phase":"stopped","captured_frames":1,"levels":[0,1],)"
                           R"("quality_warnings":0,"reason":"requested")";
  // 65536 is one above the largest 16-bit value, and `1.0` is refused for a count although it is
  // whole. The array form gives the values by position in the order of the text form, so `reason`
  // is the eighth: seven elements lack it, while the counters after it may be left out. After the
  // record only white space may follow.
  const Case cases[] = {
      {"counters absent read as 0", base + "}", true},
      {"missing reason",
       R"({"version":1,"phase":"stopped","captured_frames":1,"levels":[0,1],"quality_warnings":0})", false},
      {"duplicate key", base + R"(,"reason":"requested"})", false},
      {"unknown key ignored", base + R"(,"extra":[1,2]})", true},
      {"frames as float",
       R"({"version":1,"phase":"stopped","captured_frames":1.0,"levels":[0,1],"quality_warnings":0,"reason":"x"})",
       false},
      {"negative frames",
       R"({"version":1,"phase":"stopped","captured_frames":-1,"levels":[0,1],"quality_warnings":0,"reason":"x"})",
       false},
      {"version above 16 bits",
       R"({"version":65536,"phase":"stopped","captured_frames":1,"levels":[0,1],"quality_warnings":0,"reason":"x"})",
       false},
      {"unknown phase",
       R"({"version":1,"phase":"paused","captured_frames":1,"levels":[0,1],"quality_warnings":0,"reason":"x"})",
       false},
      {"three levels",
       R"({"version":1,"phase":"stopped","captured_frames":1,"levels":[0,1,0],"quality_warnings":0,"reason":"x"})",
       false},
      {"array form", R"([1,"stopped",1,[0,1],0,null,null,"requested"])", true},
      {"array form too short", R"([1,"stopped",1,[0,1],0,null,null])", false},
      {"trailing white space", base + "}\n  ", true},
      {"second value", base + "}{}", false},
      {"leading byte-order mark", "\xEF\xBB\xBF" + base + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(worker::decode_terminal(c.text).has_value(), c.ok) << c.name;
}

TEST(MediaHostRecords, TracksWithOnlyOffsetsHaveNoDrift) {
  auto t = decode_tracks(R"({"offsets":[0,null]})");
  ASSERT_TRUE(t);
  // Unlike a terminal level, a null offset stays empty, so it can be told from an offset of 0.
  EXPECT_EQ(t->offsets, (std::vector<std::optional<std::uint64_t>>{0, std::nullopt}));
  EXPECT_FALSE(t->relative_drift_ppm);
  // The drift is optional, but the offsets are required.
  EXPECT_FALSE(decode_tracks(R"({"relative_drift_ppm":1.5})"));
  // The whole number 2 comes back as `2.0` because the drift is held as a floating-point value.
  EXPECT_EQ(to_text(*decode_tracks(R"({"offsets":[4],"relative_drift_ppm":2})")),
            R"({"offsets":[4],"relative_drift_ppm":2.0})");
}

TEST(MediaHostRecords, ArchiveRecordReadErrors) {
  TempDir dir;
  // Absent files are reported inside the result, one error for each record, so one can fail while
  // the other is read.
  auto missing = read_archive_records(dir.path());
  EXPECT_EQ(to_text(missing),
            R"({"terminal":null,"tracks":null,"terminal_error":"missing","tracks_error":"missing"})");

  // One byte over the limit of 16384. Blanks alone would not parse either, so this result shows
  // that the size is judged before the content.
  write(dir.path() / "terminal.json", std::string(16385, ' '));
  // A folder under the record's name exists, so it is not `missing`, but it cannot be read as a
  // file.
  fs::create_directory(dir.path() / "tracks.json");
  auto d = read_archive_records(dir.path());
  EXPECT_EQ(d.terminal_error, MetadataReadError::oversized);
  EXPECT_EQ(d.tracks_error, MetadataReadError::io_error);

  fs::remove(dir.path() / "terminal.json");
  fs::remove(dir.path() / "tracks.json");
  // A FIFO must not hang the reader (nobody ever writes to it).
  ASSERT_EQ(::mkfifo((dir.path() / "terminal.json").c_str(), 0600), 0);
  // Valid JSON with a member of the wrong type counts as a parse error too.
  write(dir.path() / "tracks.json", R"({"offsets":"none"})");
  d = read_archive_records(dir.path());
  EXPECT_EQ(d.terminal_error, MetadataReadError::io_error);
  EXPECT_EQ(d.tracks_error, MetadataReadError::parse_error);

  // The FIFO has to go first: opening it for writing would block, since nothing reads from it.
  fs::remove(dir.path() / "terminal.json");
  // Pads the record to exactly 16384 bytes, the largest size accepted. The subtraction is
  // unsigned, so `TERMINAL` must not grow past that length.
  write(dir.path() / "terminal.json",
        std::string(TERMINAL) + std::string(16384 - std::strlen(TERMINAL), ' '));
  write(dir.path() / "tracks.json", R"({"offsets":[0]})");
  d = read_archive_records(dir.path());
  ASSERT_TRUE(d.terminal);
  ASSERT_TRUE(d.tracks);
  auto text = nlohmann::json::parse(to_text(d));
  // The error members are left out when both records were read.
  EXPECT_EQ(text.size(), 2u);
  EXPECT_TRUE(text.contains("terminal") && text.contains("tracks"));
}

TEST(MediaHostRecords, TextFormKeepsMemberOrderAndValueFormSortsKeys) {
  StartupTrace trace{"gst_init_done", 42, {{"worker_started", 3}, {"gst_init_done", 40}}, {}};
  // The trace's own time (42) is separate from that of its last stage (40), and `warnings` is left
  // out while it is empty.
  EXPECT_EQ(to_text(trace),
            R"({"stage":"gst_init_done","elapsedMs":42,"stages":[{"stage":"worker_started","elapsedMs":3},)"
            R"({"stage":"gst_init_done","elapsedMs":40}]})");
  trace.warnings = {"stderr_drain_timeout"};
  EXPECT_EQ(to_value(trace).dump(),
            R"({"elapsedMs":42,"stage":"gst_init_done","stages":[{"elapsedMs":3,"stage":"worker_started"},)"
            R"({"elapsedMs":40,"stage":"gst_init_done"}],"warnings":["stderr_drain_timeout"]})");
  auto terminal = *worker::decode_terminal(TERMINAL);
  EXPECT_EQ(
      to_text(terminal),
      R"({"version":1,"phase":"stopped","captured_frames":96000,"levels":[0.5,0.0],"quality_warnings":2,)"
      R"("first_warning":null,"live_failure":"subscriber_disabled","reason":"requested","gap_count":3,)"
      R"("total_lost_ms":40,"longest_gap_ms":20,"owner_loop_stalls":0,"longest_owner_loop_gap_ms":0,)"
      R"("longest_fragment_seal_ms":7})");
  // The initialisers are the two records and then their two errors, terminal first in each pair.
  NativeDiagnostics d{terminal, std::nullopt, std::nullopt, MetadataReadError::missing};
  auto value = to_value(d);
  std::vector<std::string> keys;
  for (auto& [k, v] : value.items()) keys.push_back(k);
  // An absent record still has its key, with a null value, whereas an absent error has none; hence
  // three keys and not four.
  EXPECT_EQ(keys, (std::vector<std::string>{"terminal", "tracks", "tracks_error"}));
}

TEST(MediaHostRecords, FailureRecordIsCreatedOnceWithItsKeys) {
  TempDir dir;
  Failure with_trace{"startup_timeout", "Media process did not become ready", StartupTrace{}};
  persist_failure(dir.path(), 4242, with_trace);
  const auto path = dir.path() / "host-failure-4242.json";
  EXPECT_EQ(media_host_test::read_file(path),
            R"({"kind":"startup_timeout","message":"Media process did not become ready",)"
            R"("startup":{"stage":"spawned","elapsedMs":0,"stages":[]}})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, for example, this is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // A second failure under the same number must leave the first record as it is.
  persist_failure(dir.path(), 4242, Failure{"worker_exit", "second", std::nullopt});
  EXPECT_NE(media_host_test::read_file(path).find("startup_timeout"), std::string::npos);
  // Another number gets its own file, and without a trace the `startup` key is left out.
  persist_failure(dir.path(), 7, Failure{"worker_exit", "exit", std::nullopt});
  EXPECT_EQ(media_host_test::read_file(dir.path() / "host-failure-7.json"),
            R"({"kind":"worker_exit","message":"exit"})");
}

// A full disk, played by a file size limit: the record's writes fail after `limit` bytes.
TEST(MediaHostRecords, AFailureRecordThatCannotBeWrittenWholeIsRemoved) {
  TempDir dir;
  // A write past the size limit raises this signal, which by default ends the process; when it is
  // ignored, the write fails with an error instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With 0 not a single byte can be written; with 10 the record could be cut after `{"kind":"w`.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{10}}) {
    SCOPED_TRACE(limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    persist_failure(dir.path(), 4242, Failure{"worker_exit", "Media process exited", std::nullopt});
    // The limit covers every file this process writes, so it is lifted before anything else is
    // checked or reported.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // The next round relies on this as well, since an existing record is not replaced.
    EXPECT_FALSE(fs::exists(dir.path() / "host-failure-4242.json"));
  }
  ::signal(SIGXFSZ, old_handler);
}

}  // namespace
}  // namespace meeting_media_host
