/*
 * Turns the page's start, poll and stop requests into calls on the host session, and the outcome
 * into JSON records or AudioError values. A start reads the owner epoch, checks the ids and
 * permissions, resolves the archive path and helper command, and then start_prepared writes the
 * manifest, spawns the helper and waits for it. Poll and stop find the session by recording id
 * through active() and check failure() on its snapshot before they hand out audio. The epoch ties
 * a start to the owner that asked for it: a start that finds it changed stops its session and
 * fails.
 */
#include "meeting_audio_commands/recording_commands.hpp"

#include <cmath>
#include <system_error>

#include "meeting_audio_commands/active_recording.hpp"
#include "meeting_audio_commands/recording_errors.hpp"
#include "permissions/permissions.hpp"
#include "common/try.hpp"

namespace meeting_audio_commands {

namespace {

using meeting_audio::AudioCause;
using meeting_audio::AudioError;

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet with "=" padding.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Rounds up to whole groups of three, each giving four characters: 4 bytes need (4 + 2) / 3 * 4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is read back as four 6-bit indexes. Bytes 4D 61 6E
    // give 19, 22, 5 and 46, which is "TWFu".
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += BASE64_ALPHABET[(n >> 6) & 63];
    out += BASE64_ALPHABET[n & 63];
  }
  // One or two bytes can be left over, and bytes[i + 1] may be read only when there are two. A
  // lone 4D gives indexes 19 and 16 and two pads, "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A level that is not a finite number reaches the page as null.
Record level(double value) {
  if (!std::isfinite(value)) return Record(nullptr);
  return Record(value);
}

// The permission step: an error text of the request is an internal error, a refusal the
// permission error with `refused`.
std::expected<void, AudioError> require(std::expected<bool, std::string> granted, const char* refused) {
  // The error must be handled first, because dereferencing an expected that holds no value is
  // undefined.
  if (!granted) return std::unexpected(AudioError::make(AudioCause::internal, std::move(granted.error())));
  if (!*granted) return std::unexpected(AudioError::make(AudioCause::permission, refused));
  return {};
}

// Gathers what start_prepared needs before any helper is spawned. Path errors are reported as
// archive_io, while errors of the media folders and the launch preparation are internal.
std::expected<void, AudioError> start_body(const shell::AppHandle& app, const StartRequest& request,
                                           std::uint64_t epoch) {
  auto wav = host::archive_path(request.chat_id, request.recording_id);
  if (!wav) return std::unexpected(AudioError::make(AudioCause::archive_io, std::move(wav.error())));
  std::error_code ec;
  // Refuses an id whose final WAV already exists, so a new run does not take over an earlier
  // archive. The overload with `ec` reports a file system error there instead of throwing.
  if (std::filesystem::exists(*wav, ec)) {
    return std::unexpected(AudioError::make(AudioCause::archive_io, "Recording already has an archive"));
  }
  auto dirs = host::media_dirs(app);
  if (!dirs) return std::unexpected(AudioError::make(AudioCause::internal, std::move(dirs.error())));
  auto prepared = host::media_launch(dirs->runtime, dirs->support);
  if (!prepared) return std::unexpected(AudioError::make(AudioCause::internal, std::move(prepared.error())));
  return start_prepared(request, epoch, *wav, std::move(*prepared));
}

// The ordered record keeps insertion order, so the order of these assignments is the key order in
// the result. "nativeDiagnostics" is left out, not null, when the snapshot has none.
Record gaps_and_live(const host::Snapshot& snapshot, const std::vector<host::Packet>& packets) {
  Record out;
  out["gaps"] = meeting_audio::to_record(gaps_of(snapshot));
  out["live"] = live(snapshot, packets);
  if (snapshot.diagnostics) out["nativeDiagnostics"] = host::to_record(*snapshot.diagnostics);
  return out;
}

}  // namespace

// `request.recovery` must point to a value although its default is null, because it is
// dereferenced for the manifest.
std::expected<void, AudioError> start_prepared(const StartRequest& request, std::uint64_t epoch,
                                               const std::filesystem::path& wav,
                                               host::PreparedCommand prepared) {
  // A bare file name such as "a.wav" has no parent path, and the manifest needs a folder to go
  // into.
  if (!wav.has_parent_path())
    return std::unexpected(AudioError::make(AudioCause::archive_io, "Missing workspace"));
  const std::filesystem::path parts = host::segments_path(wav);
  // The manifest comes before the spawn, so when it cannot be written the start ends with no
  // helper launched.
  if (auto created =
          host::create_manifest(wav.parent_path(), request.chat_id, request.recording_id, *request.recovery);
      !created) {
    return std::unexpected(AudioError::make(AudioCause::archive_io, std::move(created.error())));
  }
  std::vector<std::string> args = {"--record", parts.string()};
  if (request.system) args.emplace_back("--system");
  host::add_args(prepared.command, args);

  // The request holds only views, so the id is copied into a string of its own. `spawned` stays in
  // scope to the end of the function because `session` refers through it.
  const auto spawned = TRY(spawn_owner(epoch, std::string(request.recording_id), std::move(prepared.command),
                                       parts, prepared.registry));
  host::Session& session = *spawned.session;
  auto started = session.wait_started();
  // The owner can change during the wait, so the epoch is compared again. This comes before the
  // look at `started`: a start whose owner is gone fails with this error even if the helper did
  // begin recording.
  if (current_owner_epoch() != epoch) {
    session.request_stop();
    return std::unexpected(
        AudioError::make(AudioCause::native_ipc, "Recording owner was destroyed during startup"));
  }
  // The two flags describe the registry as the spawn found it; they end up as notes in the error's
  // start-up trace.
  if (!started) {
    return std::unexpected(
        terminal_start_failure(session, started.error(), spawned.registry_existed, spawned.prewarm_running));
  }
  return {};
}

std::expected<void, AudioError> start_recording(const shell::AppHandle& app, const StartRequest& request) {
  // Read before anything is awaited, so a retire during a permission prompt is noticed.
  const std::uint64_t epoch = current_owner_epoch();
  // Checked before the permission requests, so a malformed id fails without asking the user
  // anything.
  if (!host::safe_id(request.chat_id) || !host::safe_id(request.recording_id)) {
    return std::unexpected(AudioError::make(AudioCause::internal, "Invalid recording identity"));
  }
  if (auto ok = require(permissions::request_microphone_access(app), "Microphone permission is required");
      !ok) {
    return ok;
  }
  // System audio is requested only when the recording wants it, and only after the microphone was
  // granted.
  if (request.system) {
    if (auto ok =
            require(permissions::request_system_audio_access(app), "System audio permission is required");
        !ok) {
      return ok;
    }
  }
  return start_body(app, request, epoch);
}

Record live(const host::Snapshot& snapshot, const std::vector<host::Packet>& packets) {
  Record batch;
  // Made an array explicitly, so a batch without packets gives [] and not null.
  Record list = Record::array();
  for (const host::Packet& packet : packets) {
    Record item;
    item["pcm"] = base64(packet.pcm);
    item["ptsNs"] = packet.pts_ns;
    // Levels belong to the snapshot, not to a packet, so every packet of one batch carries the
    // same pair: index 0 is the microphone, index 1 the system.
    item["microphone"] = level(snapshot.levels[0]);
    item["system"] = level(snapshot.levels[1]);
    list.push_back(std::move(item));
  }
  batch["packets"] = std::move(list);
  // Both keys come from live_failure and so agree: true with its value, or false with null.
  batch["unavailable"] = snapshot.live_failure.has_value();
  batch["liveFailure"] = snapshot.live_failure ? Record(*snapshot.live_failure) : Record(nullptr);
  return batch;
}

std::expected<Record, AudioError> poll_recording(std::string_view recording_id) {
  const auto session = TRY(active(recording_id));
  if (!session) return std::unexpected(AudioError::make(AudioCause::native_ipc, "Recording is not active"));
  auto [snapshot, packets] = session->poll();
  // The recorded failure is checked before `exited`, so a helper that ended because of one reports
  // that cause and not the general "has stopped". Either way the packets of this poll are not
  // returned.
  if (auto failed = failure(snapshot)) return std::unexpected(std::move(*failed));
  if (snapshot.exited)
    return std::unexpected(AudioError::make(AudioCause::native_ipc, "Recording has stopped"));
  return live(snapshot, packets);
}

std::expected<Record, AudioError> stop_recording(std::string_view recording_id) {
  const auto session = TRY(active(recording_id));
  // Unlike a poll, a stop without an active session succeeds, with a result built from a default
  // snapshot and no packets.
  if (!session) return gaps_and_live(host::Snapshot{}, {});
  auto stopped = session->stop();

  if (!stopped) return std::unexpected(unreaped(stopped.error()));
  // The helper can stop in time and still have recorded a failure. The stop then returns that
  // error, and the last packets are handed out only for a run without one.
  if (auto failed = failure(stopped->first)) return std::unexpected(std::move(*failed));
  return gaps_and_live(stopped->first, stopped->second);
}

}  // namespace meeting_audio_commands
