// The page commands that close a recording's life: finalize (export the archive to its WAV
// file), discard (have the helper discard the archive), list (recordings a previous run left
// unfinished) and acknowledge (mark one as handled). Each rejects with one error text. They keep
// away from an archive whose helper still runs by consulting the active-recording slot, and
// change archives only through the helper's one-shot modes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "meeting_audio_commands/host.hpp"
#include "shell/app.hpp"

namespace meeting_audio_commands {

using Record = nlohmann::ordered_json;

// Export (or, without an archive folder, validate) into `wav`: {"blobPath", "partial"}.
std::expected<Record, std::string> finalize_recording_asset(host::Command command,
                                                            const std::filesystem::path& wav);

std::expected<Record, std::string> finalize_recording(const shell::AppHandle& app, std::string_view chat_id,
                                                      std::string_view recording_id);
std::expected<void, std::string> discard_recording(const shell::AppHandle& app, std::string_view chat_id,
                                                   std::string_view recording_id);
// {"pending", "acceptedIds"}. A recording whose archive was discarded is handled: it is among
// the accepted ids, not pending.
std::expected<Record, std::string> list_recordings(const shell::AppHandle& app, std::string_view user_id,
                                                   std::optional<std::string_view> active_recording_id);
std::expected<void, std::string> acknowledge_recording(std::string_view chat_id,
                                                       std::string_view recording_id);

}  // namespace meeting_audio_commands
