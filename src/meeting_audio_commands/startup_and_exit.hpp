// What start-up and exit use of the meeting recording host: the recording owner epoch,
// retiring the owner when the main page changes, stopping the owner's session at exit, and the
// media-registry pre-warm thread. The page commands themselves are bound in page_bodies.hpp.
#pragma once

#include <chrono>
#include <cstdint>

#include "shell/app.hpp"

namespace meeting_audio_commands {

// The current recording owner epoch (starts at 0).
std::uint64_t current_owner_epoch();

// Advances the owner epoch by one and, on a new unnamed thread, stops the session that
// belonged to the previous epoch (waiting at most 5 s). Returns at once. A thread that cannot
// be started is fatal ("failed to spawn thread").
void retire_recording_owner();

// Stops the active recording session (only when it belongs to `epoch` if `only_for_epoch`),
// waiting at most `timeout` for the helper to exit. Returns at once when no session matches.
// Never kills: a helper that is sealing its archive ends by itself, and the supervisor forces
// one that hangs.
void shutdown_owner(bool only_for_epoch, std::uint64_t epoch, std::chrono::milliseconds timeout);

// Starts the thread "meeting-media-prewarm", which waits 10 s and then pre-warms the media
// registry of the packaged helper runtime. Returns at once; a thread that cannot be started is
// a warning.
void spawn_registry_prewarm(const shell::AppHandle& app);

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The pre-warm thread's wait (10 s).
void set_prewarm_delay(std::chrono::milliseconds delay);
// How many pre-warm threads have finished.
std::uint64_t prewarm_runs();
}  // namespace testing
#endif

}  // namespace meeting_audio_commands
