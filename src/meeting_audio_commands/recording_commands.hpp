// The page commands that start, poll and stop the one native meeting recording. Each failure
// is a recording error object; results are JSON records written in their declared key order.
// Start and stop block (start-up wait up to 12 s, stop wait up to 5 s) and run on the blocking
// pool; poll never waits on the helper and runs on the dispatching thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting_audio/audio_error.hpp"
#include "meeting_audio_commands/host.hpp"
#include "shell/app.hpp"

namespace meeting_audio_commands {

using Record = nlohmann::ordered_json;

struct StartRequest {
  std::string_view chat_id;
  std::string_view recording_id;
  bool system = false;
  const nlohmann::json* recovery = nullptr;
};

// Checks the ids, awaits the permission requests, then runs the start body; resolves once the
// helper reports captured audio.
std::expected<void, meeting_audio::AudioError> start_recording(const shell::AppHandle& app,
                                                               const StartRequest& request);

// The start body from the prepared helper command on: writes the recovery manifest beside
// `wav`, claims the slot in `epoch`, launches the helper and waits until it records.
std::expected<void, meeting_audio::AudioError> start_prepared(const StartRequest& request,
                                                              std::uint64_t epoch,
                                                              const std::filesystem::path& wav,
                                                              host::PreparedCommand prepared);

// The live audio batch of one poll: {"packets", "unavailable", "liveFailure"}.
Record live(const host::Snapshot& snapshot, const std::vector<host::Packet>& packets);

std::expected<Record, meeting_audio::AudioError> poll_recording(std::string_view recording_id);

// {"gaps", "live", "nativeDiagnostics"?}; an unknown id resolves with an empty result.
std::expected<Record, meeting_audio::AudioError> stop_recording(std::string_view recording_id);

}  // namespace meeting_audio_commands
