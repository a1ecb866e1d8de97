// The recording error object built from the supervisor's outcome: causes by failure kind, the
// gaps from the helper's terminal record, and the notes a failed start carries.

#include <gtest/gtest.h>

#include "meeting_audio_commands/recording_errors.hpp"

namespace {

using meeting_audio_commands::host::Failure;
using meeting_audio_commands::host::Snapshot;
using meeting_media_host::StartupTrace;
using json = nlohmann::json;

// The stage and the two stage entries are fixed, so CarryTheirNotes can expect "archive_created"
// wherever a trace exists. Warnings are numbered from zero: a count of 2 gives "w0" and "w1", the
// same names that w(2) builds for the expected side.
Failure failed(std::string kind, std::string message, std::size_t warnings = 0) {
  StartupTrace trace;
  trace.stage = "archive_created";
  trace.elapsed_ms = 42;
  trace.stages = {{"worker_started", 10}, {"archive_created", 12}};
  for (std::size_t i = 0; i < warnings; ++i) trace.warnings.push_back("w" + std::to_string(i));
  return Failure{std::move(kind), std::move(message), trace};
}

// The kind goes in as the failure's kind and must come back unchanged as failureKind; only the
// cause is derived from it.
struct KindCase {
  const char* kind;
  const char* cause;
};

class FailureKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(FailureKinds, MapToTheirCause) {
  Snapshot snapshot;
  // Neither a trace nor diagnostics are set, so the checks below want those keys absent, not null.
  // The gaps object is different: it is present with zeros even when there is no terminal record
  // to fill it.
  snapshot.failure = Failure{GetParam().kind, "m", std::nullopt};
  const auto error = meeting_audio_commands::failure(snapshot);
  ASSERT_TRUE(error.has_value());
  const json value = error->to_value();
  EXPECT_EQ(value["cause"], GetParam().cause);
  EXPECT_EQ(value["failureKind"], GetParam().kind);
  EXPECT_EQ(value["message"], "m");
  EXPECT_FALSE(value.contains("startup"));
  EXPECT_FALSE(value.contains("nativeDiagnostics"));
  EXPECT_EQ(value["gaps"].dump(), R"({"count":0,"longestGapMs":0,"totalLostMs":0})");
}

// Only worker_exit and the two stalls have a cause of their own here; the other kinds end in
// native_ipc. The last case shows that the comparison minds case: "Worker_Exit" differs from
// "worker_exit" in its capitals alone, yet gives native_ipc instead of audio_processing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureKinds,
    ::testing::Values(KindCase{"worker_exit", "audio_processing"}, KindCase{"source_stall", "consumer_stall"},
                      KindCase{"engine_stall", "consumer_stall"}, KindCase{"startup_timeout", "native_ipc"},
                      KindCase{"worker_timeout", "native_ipc"}, KindCase{"invalid_protocol", "native_ipc"},
                      KindCase{"Worker_Exit", "native_ipc"}));

TEST(RecordingErrors, NoFailureNoError) {
  // A snapshot without a failure gives an empty optional, so a caller has to test the result
  // before reading an error from it.
  EXPECT_FALSE(meeting_audio_commands::failure(Snapshot{}).has_value());
}

TEST(RecordingErrors, GapsComeFromTheTerminalRecordAndTheWarningCount) {
  Snapshot snapshot;
  snapshot.failure = Failure{"worker_exit", "m", std::nullopt};
  // This count sits in the snapshot, beside the terminal record and not inside it, but it is
  // reported within the gaps object. The key shows up here with 3, while the zero gaps in
  // MapToTheirCause have no such key.
  snapshot.quality_warnings = 3;
  meeting_media_host::WorkerTerminal terminal;
  terminal.gap_count = 2;
  terminal.total_lost_ms = 250;
  terminal.longest_gap_ms = 200;
  terminal.reason = "requested";
  snapshot.diagnostics = meeting_media_host::NativeDiagnostics{
      terminal, std::nullopt, std::nullopt, meeting_media_host::MetadataReadError::missing};
  // The failure set above is what makes the optional hold a value; diagnostics alone would not be
  // an error to report.
  const json value = meeting_audio_commands::failure(snapshot)->to_value();
  EXPECT_EQ(value["gaps"].dump(), R"({"count":2,"longestGapMs":200,"qualityWarnings":3,"totalLostMs":250})");
  EXPECT_EQ(value["nativeDiagnostics"]["tracks_error"], "missing");
  EXPECT_EQ(value["nativeDiagnostics"]["terminal"]["gap_count"], 2);
}

// The fields from recorded to note are the inputs, and those from message on are what the error
// must show. The name becomes the suffix of the generated test name, so it must be unique and use
// only letters, digits and underscores.
struct StartCase {
  const char* name;
  std::optional<Failure> recorded;  // the session's own failure
  Failure start;
  std::optional<Failure> stop;
  bool registry_existed;
  bool prewarm_running;
  std::optional<std::string> note;
  const char* message;
  const char* kind;
  std::vector<std::string> warnings;  // empty: no "warnings" key
  bool has_startup;
};

class StartFailures : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailures, CarryTheirNotes) {
  const StartCase& c = GetParam();
  Snapshot snapshot;
  snapshot.failure = c.recorded;
  // The session's own failure travels inside the snapshot, while the start's and the stop's
  // failures are passed separately, so the function has to choose between up to three of them.
  const auto error = meeting_audio_commands::start_failure_error(
      snapshot, c.start, c.stop, c.registry_existed, c.prewarm_running, c.note);
  const json value = error.to_value();
  EXPECT_EQ(value["message"], c.message);
  EXPECT_EQ(value["failureKind"], c.kind);
  // One cause fits the whole table because no case ends with a kind that has its own cause, such
  // as worker_exit. A new case with such a kind would need a cause field.
  EXPECT_EQ(value["cause"], "native_ipc");
  // This must stop the test on a mismatch: the object is const, and reading a missing key of a
  // const JSON object with the index operator is undefined.
  ASSERT_EQ(value.contains("startup"), c.has_startup) << value.dump();
  if (!c.has_startup) return;
  // With nothing to tell, the key is left out; an empty array would fail here.
  if (c.warnings.empty()) {
    EXPECT_FALSE(value["startup"].contains("warnings")) << value.dump();
  } else {
    EXPECT_EQ(value["startup"]["warnings"], json(c.warnings)) << value.dump();
  }
  EXPECT_EQ(value["startup"]["stage"], "archive_created");
}

// Builds the expected list in the order the error must keep: the trace's own warnings first, then
// the added notes. For example, w(2, {"registry_cold"}) gives "w0", "w1", "registry_cold".
std::vector<std::string> w(std::size_t n, std::vector<std::string> then = {}) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("w" + std::to_string(i));
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

// Together the cases fix the order and the limit of the notes: cold registry, concurrent pre-warm,
// then the earlier pre-warm's result. In "full", 11 warnings plus "registry_cold" make 12, and the
// concurrent note that would be the thirteenth is dropped. In "traceless" all three notes would
// apply, but without a trace there is nowhere to put them, so the error has no startup key.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailures,
    ::testing::Values(
        // A helper whose exit counted as clean: the start's own failure, warm registry, no pre-warm.
        StartCase{"early_exit",
                  std::nullopt,
                  failed("early_exit", "Media process exited before recording"),
                  std::nullopt,
                  true,
                  false,
                  std::nullopt,
                  "Media process exited before recording",
                  "early_exit",
                  {},
                  true},
        // Cold registry while the pre-warm runs, after an earlier pre-warm left its note.
        StartCase{"cold", std::nullopt, failed("early_exit", "x", 2), std::nullopt, false, true,
                  "registry_prewarm:ok:1234ms", "x", "early_exit",
                  w(2, {"registry_cold", "registry_prewarm_concurrent", "registry_prewarm:ok:1234ms"}), true},
        // The session's own failure wins over the start's.
        StartCase{"recorded",
                  failed("invalid_reply", "Invalid media response"),
                  failed("invalid_reply", "Invalid media response"),
                  std::nullopt,
                  false,
                  false,
                  std::nullopt,
                  "Invalid media response",
                  "invalid_reply",
                  {"registry_cold"},
                  true},
        // The stop failed too: its message first, its kind, and the kind observed before.
        StartCase{"unreaped",
                  failed("startup_timeout", "Media process did not become ready"),
                  failed("startup_timeout", "Media process did not become ready"),
                  Failure{"reap_timeout", "Media process has not been reaped", std::nullopt},
                  true,
                  false,
                  std::nullopt,
                  "Media process has not been reaped; Media process did not become ready",
                  "reap_timeout",
                  {"observed_kind:startup_timeout"},
                  true},
        // Eleven warnings leave room for the first note only.
        StartCase{"full", std::nullopt, failed("early_exit", "x", 11), std::nullopt, false, true,
                  std::nullopt, "x", "early_exit", w(11, {"registry_cold"}), true},
        // No start-up trace: no note is shown.
        StartCase{"traceless",
                  Failure{"shutdown_timeout", "y", std::nullopt},
                  Failure{"shutdown_timeout", "y", std::nullopt},
                  std::nullopt,
                  false,
                  true,
                  "registry_prewarm:failed:3ms",
                  "y",
                  "shutdown_timeout",
                  {},
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
