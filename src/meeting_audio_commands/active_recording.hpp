// The one recording whose helper the desktop program owns (`ACTIVE`), and the recording owner
// epoch (`owner_epoch`) that lets start-up and the main window disown it.
//
// The slot is filled by `spawn_owner`, replaced by the next successful spawn and never emptied:
// an entry whose helper has exited stays as the record of the last recording. A new recording
// may be claimed only while the epoch its start command read is still current and the slot's
// helper (if any) has exited. Nothing here waits on a helper while the slot lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meeting_audio/audio_error.hpp"
#include "meeting_audio_commands/host.hpp"
#include "meeting_audio_commands/startup_and_exit.hpp"

namespace meeting_audio_commands {

struct ActiveRecording {
  std::string recording_id;
  std::shared_ptr<host::Session> session;
  std::uint64_t epoch = 0;
};

// The session of the slot's entry when its recording id is exactly `recording_id`; nothing
// otherwise. A poisoned slot lock gives the internal "poisoned lock" error.
std::expected<std::shared_ptr<host::Session>, meeting_audio::AudioError> active(
    std::string_view recording_id);

// The slot's entry for `recording_id` with the epoch stored with it (the list command needs
// both); a poisoned lock gives the "poisoned lock" text.
std::expected<std::optional<ActiveRecording>, std::string> active_entry(std::string_view recording_id);

// Whether the slot holds `recording_id` with a helper that has not exited, its session state
// read while the slot lock is held; a poisoned lock gives the "poisoned lock" text.
std::expected<bool, std::string> still_owned(std::string_view recording_id);

// For the registry pre-warm: false when the slot's helper (whatever its id) still runs;
// otherwise marks the pre-warm running while the slot lock is held, so a start that claims the
// slot afterwards sees the flag, and returns true. A poisoned lock is used unchanged.
bool begin_prewarm_unless_recording();

struct Spawned {
  std::shared_ptr<host::Session> session;
  bool registry_existed = false;
  bool prewarm_running = false;
};

// Claims the slot for a new recording and starts supervising its helper (no waiting).
std::expected<Spawned, meeting_audio::AudioError> spawn_owner(std::uint64_t epoch, std::string recording_id,
                                                              host::Command command,
                                                              const std::filesystem::path& parts_folder,
                                                              const std::filesystem::path& registry);

}  // namespace meeting_audio_commands
