/*
 * Handles a meeting recording's stored audio once capture is over or abandoned: finalising,
 * discarding, listing and acknowledging it. The archive path comes from the chat and recording
 * ids, and except when acknowledging, the segments folder derived from that path decides how the
 * helper program is run. Finalising and discarding first stop a session the slot still holds,
 * listing does so for all but the page's own live recording, and acknowledging refuses instead of
 * stopping. Failures travel back as text, and TRY leaves the command at the first one.
 */
#include "meeting_audio/asset_commands.hpp"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "meeting_audio/active_recording.hpp"
#include "shell/try.hpp"

namespace meeting_audio_commands {

namespace {

// Longest time one helper run may take, in milliseconds: 1,800,000 is 30 minutes, used for export
// and validation, and 30,000 is 30 seconds, used for inspect and discard. Both are read again for
// each run, so a changed value applies from the next one.
std::atomic<std::int64_t> long_run_ms{1'800'000};
std::atomic<std::int64_t> short_run_ms{30'000};

std::chrono::milliseconds long_run() {
  return std::chrono::milliseconds(long_run_ms.load());
}
std::chrono::milliseconds short_run() {
  return std::chrono::milliseconds(short_run_ms.load());
}

// A folder, following links.
bool is_folder(const std::filesystem::path& path) {
  // With an error_code the check returns false instead of throwing, so a missing path and one that
  // cannot be examined both count as no folder.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Stops the recording's session when the slot holds it, and refuses while its helper lives on.
std::expected<void, std::string> release(std::string_view recording_id) {
  auto session = active(recording_id);
  if (!session) return std::unexpected(session.error().message);
  if (!*session) return {};
  if (auto stopped = (*session)->stop(); !stopped) return std::unexpected(stopped.error().message);
  // A successful stop alone is not taken as proof that the helper is gone; a fresh snapshot has to
  // show the exit before the caller may touch the archive.
  if (!(*session)->snapshot().exited) return std::unexpected(std::string("Recording still owns its archive"));
  return {};
}

}  // namespace

// Exports the segments into the WAV when their folder exists, and otherwise only has the helper
// validate the WAV already there. Validation output is not parsed, so that path reports `partial`
// as false.
std::expected<Record, std::string> finalize_recording_asset(host::Command command,
                                                            const std::filesystem::path& wav) {
  const std::filesystem::path parts = host::segments_path(wav);
  const bool exporting = is_folder(parts);
  if (exporting) {
    host::add_args(command, {"--export", parts.string(), wav.string()});
  } else {
    host::add_args(command, {"--validate-wav", wav.string()});
  }
  const auto output = TRY(host::run(std::move(command), long_run()));
  bool partial = false;
  if (exporting) {
    try {
      const auto receipt = nlohmann::json::parse(output);
      // `at` throws on a missing key and `get<bool>` on a value that is not a boolean. Both land
      // in the catch below with parse errors, so a malformed receipt fails the command instead of
      // passing as a complete export.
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
  // No segments folder means nothing to discard: the command succeeds without starting the helper,
  // so repeating it after the folder has gone does no harm.
  if (!is_folder(parts)) return {};
  auto command = TRY(host::media_command(app));
  host::add_args(command.command, {"--discard", parts.string()});
  TRY(host::run(std::move(command.command), short_run()));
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
      // All four conditions must hold to leave a session running. An entry claimed at epoch 3
      // fails the test once the epoch is 4, even if the page names its id, and is then stopped and
      // listed as pending.
      if (live && held->epoch == current_owner_epoch() && active_recording_id &&
          *active_recording_id == recording_id) {
        continue;  // the page's own live recording
      }
      // A failed stop ends the whole listing, because the segments must not be inspected while
      // their helper may still be writing them.
      if (auto stopped = held->session->stop(); !stopped) return std::unexpected(stopped.error().message);
    }

    const auto wav = TRY(host::archive_path(chat_id, recording_id));
    const std::filesystem::path parts = host::segments_path(wav);
    // Three states reach `apply_inspection`: empty when there is no segments folder, an error when
    // the helper could not be prepared or run, and otherwise its output. An inspection failure
    // therefore concerns one entry and does not end the listing.
    std::optional<std::expected<std::string, std::string>> inspection;
    if (is_folder(parts)) {
      if (auto command = host::media_command(app); !command) {
        inspection = std::unexpected(std::move(command.error()));
      } else {
        host::add_args(command->command, {"--inspect", parts.string()});
        inspection = host::run(std::move(command->command), short_run());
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
  // Ownership is checked before anything is acknowledged; a recording whose helper has exited
  // passes even though the slot still holds its entry.
  if (TRY(still_owned(recording_id)))
    return std::unexpected(std::string("Recording still has an active capture owner"));
  const auto wav = TRY(host::archive_path(chat_id, recording_id));
  if (!wav.has_parent_path()) return std::unexpected(std::string("Missing workspace"));
  return host::acknowledge(wav.parent_path(), recording_id);
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_one_shot_budgets(std::chrono::milliseconds long_run, std::chrono::milliseconds short_run) {
  long_run_ms = long_run.count();
  short_run_ms = short_run.count();
}
}  // namespace testing
#endif

}  // namespace meeting_audio_commands
