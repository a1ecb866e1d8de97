// Where a native recording's files live: `<app root>/sessions/<chat id>/record_native_<id>.wav`
// (the final WAV file) and its sibling `.record_native_<id>.wav.native.parts` (the helper's
// archive folder). Both ids must pass `assets::safe_id`; the chat folder must resolve inside the
// sessions folder (compared by path components after resolving links) and must not itself be a
// symbolic link, and neither file may be one. The sessions and chat folders are created 0700 on
// the way.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace meeting_audio_commands {

// `<app root>/sessions`.
std::filesystem::path native_sessions_path(const std::filesystem::path& app_root);

// The final WAV path under `storage::app_root()`'s sessions folder.
std::expected<std::filesystem::path, std::string> archive_path(std::string_view chat_id,
                                                               std::string_view recording_id);
// The same under a given sessions folder. Errors: "Invalid recording identity", "Recording
// directory escapes workspace", "Recording assets must not be symlinks", or a file system text.
std::expected<std::filesystem::path, std::string> archive_path_in_sessions(
    const std::filesystem::path& sessions, std::string_view chat_id, std::string_view recording_id);

// The archive folder beside a final WAV path: ".{name}.native.parts".
std::filesystem::path segments_path(const std::filesystem::path& final_wav);

}  // namespace meeting_audio_commands
