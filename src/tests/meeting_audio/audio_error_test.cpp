// The recording error object: its key sets and orders as the pages see them, the gap summary's
// omissions, and the cap on start-up notes.

#include <gtest/gtest.h>

#include "meeting_audio/audio_error.hpp"

namespace {

using meeting_audio::AudioCause;
using meeting_audio::AudioError;
using meeting_audio::GapSummary;
using json = nlohmann::json;

// Comparing the whole text also proves what is absent: gaps, failureKind, nativeDiagnostics and
// startup are left out while unset, not written as null.
TEST(AudioError, NewHasExactlyCauseMessageName) {
  const AudioError error = AudioError::make(AudioCause::native_ipc, "Recording is not active");
  EXPECT_EQ(error.to_value().dump(),
            R"({"cause":"native_ipc","message":"Recording is not active","name":"NativeRecordingError"})");
}

TEST(AudioError, PoisonedLockText) {
  EXPECT_EQ(
      AudioError::poisoned().to_value().dump(),
      R"({"cause":"internal","message":"poisoned lock: another task failed inside","name":"NativeRecordingError"})");
}

struct CauseCase {
  AudioCause cause;
  const char* word;
};

class CauseWords : public ::testing::TestWithParam<CauseCase> {};

// Runs once for each pair. The list of pairs is written by hand, so a new cause is covered only
// when its own pair is added.
TEST_P(CauseWords, AreTheVocabularyInDeclarationOrder) {
  EXPECT_EQ(meeting_audio::cause_word(GetParam().cause), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(All, CauseWords,
                         ::testing::Values(CauseCase{AudioCause::consumer_stall, "consumer_stall"},
                                           CauseCase{AudioCause::device_lost, "device_lost"},
                                           CauseCase{AudioCause::owner_heartbeat, "owner_heartbeat"},
                                           CauseCase{AudioCause::format_churn, "format_churn"},
                                           CauseCase{AudioCause::wav_size_limit, "wav_size_limit"},
                                           CauseCase{AudioCause::permission, "permission"},
                                           CauseCase{AudioCause::clock_discontinuity, "clock_discontinuity"},
                                           CauseCase{AudioCause::worker_panic, "worker_panic"},
                                           CauseCase{AudioCause::audio_processing, "audio_processing"},
                                           CauseCase{AudioCause::archive_io, "archive_io"},
                                           CauseCase{AudioCause::invalid_audio, "invalid_audio"},
                                           CauseCase{AudioCause::native_ipc, "native_ipc"},
                                           CauseCase{AudioCause::internal, "internal"}));

// One summary has two written forms with the same keys and omissions; only the order differs. The
// record form puts totalLostMs before longestGapMs, the value form sorts them the other way round.
struct GapCase {
  // The braces fill count, total lost, longest gap, the xruns pair (microphone, system) and
  // quality warnings. {2, 30, 20, {}, 3} is thus two gaps, 30 ms lost, the longest 20 ms, and
  // three warnings.
  GapSummary gaps;
  const char* record;  // declaration order (inside a successful result)
  const char* value;   // sorted (inside an error)
};

class Gaps : public ::testing::TestWithParam<GapCase> {};

// count, totalLostMs and longestGapMs are written even at zero. qualityWarnings goes at zero, and
// xruns goes only when both tracks are zero: {0, 4} still shows "microphone":0 beside the 4.
TEST_P(Gaps, LeaveOutZeroXrunsAndWarnings) {
  EXPECT_EQ(meeting_audio::to_record(GetParam().gaps).dump(), GetParam().record);
  EXPECT_EQ(meeting_audio::to_value(GetParam().gaps).dump(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    All, Gaps,
    ::testing::Values(
        GapCase{{},
                R"({"count":0,"totalLostMs":0,"longestGapMs":0})",
                R"({"count":0,"longestGapMs":0,"totalLostMs":0})"},
        GapCase{{2, 30, 20, {}, 3},
                R"({"count":2,"totalLostMs":30,"longestGapMs":20,"qualityWarnings":3})",
                R"({"count":2,"longestGapMs":20,"qualityWarnings":3,"totalLostMs":30})"},
        GapCase{{1, 5, 5, {0, 4}, 0},
                R"({"count":1,"totalLostMs":5,"longestGapMs":5,"xruns":{"microphone":0,"system":4}})",
                R"({"count":1,"longestGapMs":5,"totalLostMs":5,"xruns":{"microphone":0,"system":4}})"}));

// The gaps must appear here in their sorted form, not in the record form. The parsed objects need
// no extra work, because nlohmann::json keeps object keys sorted.
TEST(AudioError, EveryKeyComesSortedNestedObjectsToo) {
  AudioError error = AudioError::make(AudioCause::audio_processing, "Media process exited");
  error.gaps = GapSummary{1, 2, 2, {}, 1};
  error.failureKind = "worker_exit";
  // The keys are given out of order on purpose: "tracks" comes first here and after "terminal" in
  // the output. Nulls inside this object are kept, unlike unset members of the error itself.
  error.nativeDiagnostics =
      json::parse(R"({"tracks":null,"terminal":null,"tracks_error":"missing","terminal_error":"missing"})");
  error.startup = json::parse(R"({"stage":"spawned","elapsedMs":3,"stages":[]})");
  EXPECT_EQ(
      error.to_value().dump(),
      R"({"cause":"audio_processing","failureKind":"worker_exit",)"
      R"("gaps":{"count":1,"longestGapMs":2,"qualityWarnings":1,"totalLostMs":2},)"
      R"("message":"Media process exited","name":"NativeRecordingError",)"
      R"("nativeDiagnostics":{"terminal":null,"terminal_error":"missing","tracks":null,"tracks_error":"missing"},)"
      R"("startup":{"elapsedMs":3,"stage":"spawned","stages":[]}})");
}

// The expected count is held plus notes, but at most 12. With 11 held and two notes, 13 would be
// too many, so only the first note gets in.
struct NotesCase {
  std::size_t held;  // warnings already in the trace
  std::vector<std::string> notes;
  std::size_t after;
};

class StartupNotes : public ::testing::TestWithParam<NotesCase> {};

TEST_P(StartupNotes, NeverRaiseTheWarningsAboveTwelve) {
  const NotesCase& c = GetParam();
  AudioError error = AudioError::make(AudioCause::native_ipc, "x");
  error.startup = json::parse(R"({"stage":"spawned","elapsedMs":1,"stages":[]})");
  // Indexing a missing key creates a null, and push_back turns that null into an array. With
  // nothing held the loop does not run, so the "warnings" key does not exist when the notes are
  // added.
  for (std::size_t i = 0; i < c.held; ++i) (*error.startup)["warnings"].push_back("w" + std::to_string(i));
  meeting_audio::add_startup_notes(error, c.notes);
  // The key is tested first, since indexing would create it. A missing list counts as zero, which
  // is the expected result when there are no warnings and no notes.
  const std::size_t count = error.startup->contains("warnings") ? (*error.startup)["warnings"].size() : 0;
  EXPECT_EQ(count, c.after);
  // The supervisor's warnings come first, then the notes in order.
  for (std::size_t i = c.held; i < c.after; ++i) {
    // The offset maps a position in the list back to its note. With 11 held, only position 11 is
    // checked, against notes[0], so the notes that do not fit are the last ones.
    EXPECT_EQ((*error.startup)["warnings"][i], c.notes[i - c.held]);
  }
}

// The cases cover an empty list, a partly filled one, one place left, and a full list, where the
// note is dropped and the count stays at 12.
INSTANTIATE_TEST_SUITE_P(
    All, StartupNotes,
    ::testing::Values(NotesCase{0, {}, 0}, NotesCase{0, {"registry_cold", "registry_prewarm_concurrent"}, 2},
                      NotesCase{11, {"registry_cold", "registry_prewarm_concurrent"}, 12},
                      NotesCase{12, {"registry_cold"}, 12}, NotesCase{3, {"a", "b", "c"}, 6}));

// Notes live inside the startup object. An error without one drops them, and no startup object is
// created just to hold them.
TEST(AudioError, WithoutStartupNoNoteIsShown) {
  AudioError error = AudioError::make(AudioCause::native_ipc, "x");
  meeting_audio::add_startup_notes(error, {"registry_cold"});
  EXPECT_FALSE(error.startup.has_value());
  EXPECT_FALSE(error.to_value().contains("startup"));
}

}  // namespace
