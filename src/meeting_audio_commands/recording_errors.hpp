// Translation of the helper supervisor's outcome into the recording error object: a session
// that recorded a failure (`failure`), a helper that never started recording
// (`terminal_start_failure`), and one that was not reaped in time after a stop (`unreaped`).
#pragma once

#include <optional>

#include "meeting_audio/audio_error.hpp"
#include "meeting_audio_commands/host.hpp"

namespace meeting_audio_commands {

// The capture gaps of a run: counts from the helper's terminal record (0 without one), the
// largest quality-warning count the helper reported, no xruns.
meeting_audio::GapSummary gaps_of(const host::Snapshot& snapshot);

// The error of a session whose run recorded a failure; none when it recorded none.
std::optional<meeting_audio::AudioError> failure(const host::Snapshot& snapshot);

// The error of a start whose helper never reported audio. Stops the session first (up to the
// stop wait), then adds the registry notes to the start-up trace.
meeting_audio::AudioError terminal_start_failure(host::Session& session, const host::Failure& start_failure,
                                                 bool registry_existed, bool prewarm_running);

// The error `terminal_start_failure` builds once the session was stopped: from the stopped
// session's snapshot, the start's failure, the stop's own failure (when the helper was not
// reaped in time), the two flags the claim saw and the pre-warm's last note.
meeting_audio::AudioError start_failure_error(const host::Snapshot& snapshot,
                                              const host::Failure& start_failure,
                                              const std::optional<host::Failure>& stop_failure,
                                              bool registry_existed, bool prewarm_running,
                                              const std::optional<std::string>& prewarm_note);

// A helper that had not exited when the stop's wait ended.
meeting_audio::AudioError unreaped(const host::Failure& stop_failure);

}  // namespace meeting_audio_commands
