// The recording commands' view of the helper's supervisor library: the supervised session and
// its records, the one-shot runner, the recording assets and the helper's launch from the
// packaged media runtime, under the short names this module uses.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting_media_host/assets.hpp"
#include "base/process.hpp"
#include "meeting_audio_commands/media_launch.hpp"
#include "meeting_audio_commands/recording_paths.hpp"
#include "meeting_media_host/records.hpp"
#include "meeting_media_host/session.hpp"
#include "meeting_media_host/utility.hpp"

namespace meeting_audio_commands::host {

using Command = process::SpawnOptions;
using meeting_audio_commands::PreparedCommand;
using meeting_media_host::Failure;
using meeting_media_host::NativeDiagnostics;
using meeting_media_host::Packet;
using meeting_media_host::Session;
using meeting_media_host::Snapshot;
using meeting_media_host::StartupTrace;
using meeting_media_host::to_value;

// The text form of the diagnostics as a record (keys in member order).
inline nlohmann::ordered_json to_record(const NativeDiagnostics& diagnostics) {
  return nlohmann::ordered_json::parse(meeting_media_host::to_text(diagnostics));
}

inline void add_args(Command& command, std::initializer_list<std::string> args) {
  command.args.insert(command.args.end(), args.begin(), args.end());
}
inline void add_args(Command& command, const std::vector<std::string>& args) {
  command.args.insert(command.args.end(), args.begin(), args.end());
}

using assets::safe_id;

inline std::expected<void, std::string> create_manifest(const std::filesystem::path& folder,
                                                        std::string_view chat_id,
                                                        std::string_view recording_id,
                                                        const nlohmann::json& recovery) {
  return assets::create(folder, chat_id, recording_id, recovery);
}

inline std::expected<assets::Catalog, std::string> list_assets(const std::filesystem::path& sessions,
                                                               std::string_view user_id) {
  return assets::list(sessions, user_id);
}

using assets::acknowledge;

// The inspection of a listed entry: none (no archive folder), or the run's outcome.
inline void apply_inspection(nlohmann::json& entry,
                             const std::optional<std::expected<std::string, std::string>>& inspection) {
  if (!inspection) return assets::apply_inspection(entry, assets::Inspection{});
  if (!*inspection) return assets::apply_inspection(entry, assets::InspectFailed{inspection->error()});
  assets::apply_inspection(entry, assets::InspectOutput{**inspection});
}

using utility::run;
using utility::run_background;

using meeting_audio_commands::archive_path;
using meeting_audio_commands::media_command;
using meeting_audio_commands::media_dirs;
using meeting_audio_commands::media_launch;
using meeting_audio_commands::native_sessions_path;
using meeting_audio_commands::segments_path;

}  // namespace meeting_audio_commands::host
