/*
 * Builds AudioError values from what the host recorded about a run. For a failed start,
 * terminal_start_failure stops the session and collects the state, then start_failure_error
 * combines it using only its arguments. Both that path and a normal poll or stop go through
 * failure(), which adds the gaps and diagnostics of the snapshot.
 */
#include "meeting_audio_commands/recording_errors.hpp"

#include <fmt/format.h>

#include "meeting_audio_commands/prewarm_state.hpp"

namespace meeting_audio_commands {

namespace {

using meeting_audio::AudioCause;
using meeting_audio::AudioError;

// Several kinds share a cause, and an unlisted kind becomes native_ipc. The callers keep the exact
// kind in failureKind, so the distinction is not lost.
AudioCause cause_of(const std::string& kind) {
  if (kind == "worker_exit") return AudioCause::audio_processing;
  if (kind == "source_stall" || kind == "engine_stall") return AudioCause::consumer_stall;
  return AudioCause::native_ipc;
}

}  // namespace

meeting_audio::GapSummary gaps_of(const host::Snapshot& snapshot) {
  meeting_audio::GapSummary gaps;
  if (snapshot.diagnostics && snapshot.diagnostics->terminal) {
    const auto& terminal = *snapshot.diagnostics->terminal;
    gaps.count = terminal.gap_count;
    gaps.totalLostMs = terminal.total_lost_ms;
    gaps.longestGapMs = terminal.longest_gap_ms;
  }
  // Set outside the condition because the count lives on the snapshot itself, so it is reported
  // even without a terminal record.
  gaps.qualityWarnings = snapshot.quality_warnings;
  return gaps;
}

std::optional<AudioError> failure(const host::Snapshot& snapshot) {
  if (!snapshot.failure) return std::nullopt;
  const host::Failure& failed = *snapshot.failure;
  AudioError error = AudioError::make(cause_of(failed.kind), failed.message);
  error.failureKind = failed.kind;
  if (failed.startup) error.startup = host::to_value(*failed.startup);
  error.gaps = gaps_of(snapshot);
  if (snapshot.diagnostics) error.nativeDiagnostics = host::to_value(*snapshot.diagnostics);
  return error;
}

AudioError terminal_start_failure(host::Session& session, const host::Failure& start_failure,
                                  bool registry_existed, bool prewarm_running) {
  std::optional<host::Failure> stop_failure;
  host::Snapshot snapshot;
  // A successful stop returns the final snapshot. When the stop fails, its error is kept and the
  // session is asked for its current snapshot, so whatever was recorded so far still reaches the
  // error.
  if (auto stopped = session.stop()) {
    snapshot = std::move(stopped->first);
  } else {
    stop_failure = std::move(stopped.error());
    snapshot = session.snapshot();
  }
  return start_failure_error(snapshot, start_failure, stop_failure, registry_existed, prewarm_running,
                             prewarm_state().last_note);
}

AudioError start_failure_error(const host::Snapshot& snapshot, const host::Failure& start_failure,
                               const std::optional<host::Failure>& stop_failure, bool registry_existed,
                               bool prewarm_running, const std::optional<std::string>& prewarm_note) {
  AudioError error;
  // A failure recorded in the snapshot wins over the one the start returned, since it also brings
  // gaps and diagnostics. The fallback sets neither.
  if (auto recorded = failure(snapshot)) {
    error = std::move(*recorded);
  } else {
    error = AudioError::make(AudioCause::native_ipc, start_failure.message);
    error.failureKind = start_failure.kind;
    if (start_failure.startup) error.startup = host::to_value(*start_failure.startup);
  }

  // The stop's failure takes the lead without hiding the first one. With messages "S" for the stop
  // and "E" for the start, the text becomes "S; E", and an earlier kind worker_exit survives as
  // the note "observed_kind:worker_exit". The cause is left as it was.
  if (stop_failure) {
    error.message = fmt::format("{}; {}", stop_failure->message, error.message);
    // Copied before the next line overwrites it.
    const std::optional<std::string> observed = error.failureKind;
    error.failureKind = stop_failure->kind;
    if (observed) meeting_audio::add_startup_notes(error, {fmt::format("observed_kind:{}", *observed)});
  }

  std::vector<std::string> notes;
  if (!registry_existed) notes.emplace_back("registry_cold");
  if (prewarm_running) notes.emplace_back("registry_prewarm_concurrent");
  if (prewarm_note) notes.push_back(*prewarm_note);
  meeting_audio::add_startup_notes(error, notes);
  return error;
}

// Used when stop() itself failed and gave no snapshot, so no gaps or diagnostics are set.
AudioError unreaped(const host::Failure& stop_failure) {
  AudioError error = AudioError::make(AudioCause::native_ipc, stop_failure.message);
  error.failureKind = stop_failure.kind;
  return error;
}

}  // namespace meeting_audio_commands
