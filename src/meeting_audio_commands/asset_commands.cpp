#include "meeting_audio_commands/asset_commands.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "meeting_audio_commands/active_recording.hpp"
#include "common/try.hpp"

namespace meeting_audio_commands {

namespace {

// The marker the helper's discard leaves in the archive folder.
constexpr const char* DISCARD_MARKER = "discarded";

// The one-shot budgets: export and validation, then inspection and discard.
constexpr std::chrono::seconds LONG_RUN{1800};
constexpr std::chrono::seconds SHORT_RUN{30};

// A folder, following links.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Whether the helper's discard marked the archive folder (its audio is deleted).
bool was_discarded(const std::filesystem::path& parts) {
  struct stat st {};
  return ::lstat((parts / DISCARD_MARKER).c_str(), &st) == 0;
}

// Stops the recording's session when the slot holds it, and refuses while its helper lives on.
std::expected<void, std::string> release(std::string_view recording_id) {
  auto session = active(recording_id);
  if (!session) return std::unexpected(session.error().message);
  if (!*session) return {};
  if (auto stopped = (*session)->stop(); !stopped) return std::unexpected(stopped.error().message);
  if (!(*session)->snapshot().exited) return std::unexpected(std::string("Recording still owns its archive"));
  return {};
}

}  // namespace

std::expected<Record, std::string> finalize_recording_asset(host::Command command,
                                                            const std::filesystem::path& wav) {
  const std::filesystem::path parts = host::segments_path(wav);
  const bool exporting = is_folder(parts);
  // Without either there is nothing to validate: say so, rather than pass on the helper's
  // "not found" for a path the page never named.
  std::error_code ec;
  if (!exporting && !std::filesystem::exists(wav, ec) && !ec)
    return std::unexpected(std::string("Recording has neither an archive nor a WAV file"));
  if (exporting) {
    host::add_args(command, {"--export", parts.string(), wav.string()});
  } else {
    host::add_args(command, {"--validate-wav", wav.string()});
  }
  const auto output = TRY(host::run(std::move(command), LONG_RUN));
  bool partial = false;
  if (exporting) {
    try {
      const auto receipt = nlohmann::json::parse(output);
      partial = receipt.at("partial").get<bool>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("Invalid media export receipt: {}", e.what()));
    }
  }
  Record result;
  result["blobPath"] = wav.string();
  result["partial"] = partial;
  return result;
}

std::expected<Record, std::string> finalize_recording(const shell::AppHandle& app, std::string_view chat_id,
                                                      std::string_view recording_id) {
  TRY(release(recording_id));
  const auto wav = TRY(host::archive_path(chat_id, recording_id));
  auto command = TRY(host::media_command(app));
  return finalize_recording_asset(std::move(command.command), wav);
}

std::expected<void, std::string> discard_recording(const shell::AppHandle& app, std::string_view chat_id,
                                                   std::string_view recording_id) {
  TRY(release(recording_id));
  const auto wav = TRY(host::archive_path(chat_id, recording_id));
  const std::filesystem::path parts = host::segments_path(wav);
  if (!is_folder(parts)) return {};
  auto command = TRY(host::media_command(app));
  host::add_args(command.command, {"--discard", parts.string()});
  TRY(host::run(std::move(command.command), SHORT_RUN));
  return {};
}

std::expected<Record, std::string> list_recordings(const shell::AppHandle& app, std::string_view user_id,
                                                   std::optional<std::string_view> active_recording_id) {
  const auto root = TRY(storage::app_root());
  auto catalog = TRY(host::list_assets(host::native_sessions_path(root), user_id));

  Record pending = Record::array();
  for (auto& entry : catalog.pending) {
    const auto chat = entry.find("chatId");
    if (chat == entry.end() || !chat->is_string())
      return std::unexpected(std::string("Missing chat identity"));
    const auto recording = entry.find("recordingId");
    if (recording == entry.end() || !recording->is_string()) {
      return std::unexpected(std::string("Missing recording identity"));
    }
    const std::string chat_id = chat->get<std::string>();
    const std::string recording_id = recording->get<std::string>();

    const auto held = TRY(active_entry(recording_id));
    if (held) {
      const bool live = !held->session->snapshot().exited;
      if (live && held->epoch == current_owner_epoch() && active_recording_id &&
          *active_recording_id == recording_id) {
        continue;  // the page's own live recording
      }
      if (auto stopped = held->session->stop(); !stopped) return std::unexpected(stopped.error().message);
    }

    const auto wav = TRY(host::archive_path(chat_id, recording_id));
    const std::filesystem::path parts = host::segments_path(wav);
    // A discarded archive holds no audio any more: it is listed as one whose archive is gone,
    // not as audio that could not be read. It stays pending until the page acknowledges it.
    std::optional<std::expected<std::string, std::string>> inspection;
    if (is_folder(parts) && !was_discarded(parts)) {
      if (auto command = host::media_command(app); !command) {
        inspection = std::unexpected(std::move(command.error()));
      } else {
        host::add_args(command->command, {"--inspect", parts.string()});
        inspection = host::run(std::move(command->command), SHORT_RUN);
      }
    }
    host::apply_inspection(entry, inspection);
    pending.push_back(Record(entry));
  }
  Record out;
  out["pending"] = std::move(pending);
  out["acceptedIds"] = catalog.accepted_ids;
  return out;
}

std::expected<void, std::string> acknowledge_recording(std::string_view chat_id,
                                                       std::string_view recording_id) {
  if (TRY(still_owned(recording_id)))
    return std::unexpected(std::string("Recording still has an active capture owner"));
  const auto wav = TRY(host::archive_path(chat_id, recording_id));
  if (!wav.has_parent_path()) return std::unexpected(std::string("Missing workspace"));
  return host::acknowledge(wav.parent_path(), recording_id);
}

}  // namespace meeting_audio_commands
