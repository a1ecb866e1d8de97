// The archive records and the failure record: decoding, reading from the archive folder, and
// both JSON forms.
#include "meeting_media_host/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <expected>

#include <fmt/format.h>

#include "protocol.hpp"
#include "base/private_files.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"
#include "strict_json.hpp"

namespace meeting_media_host {
namespace {

// Indexed by the numeric value of MetadataReadError, so the words must stay in the order of the
// enumerators: `oversized` is 1 and picks the second word. A new enumerator needs its word at the
// same position, or metadata_error_word reads past the end.
constexpr std::string_view ERROR_WORDS[] = {"missing", "oversized", "parse_error", "io_error"};

// An absent text becomes a bare null, which keeps it distinct from a present but empty one, still
// written as a quoted string.
std::string optional_text_json(const std::optional<std::string>& v) {
  return v ? worker::quote(*v) : "null";
}

nlohmann::json optional_text_value(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// JSON has no NaN or infinity, so those become null in the value itself, not just when it is
// printed.
nlohmann::json float_value(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// Folds every open and read failure into missing, oversized or io_error. It never returns
// parse_error: the content is not looked at here, and read_archive_records sets that word when
// decoding fails.
std::expected<std::string, MetadataReadError> read_record(const std::filesystem::path& path) {
  // Never waits on a FIFO put in place of the record.
  struct stat st {};
  auto fd = private_files::open_regular_file(path, st, private_files::Links::Follow);
  if (!fd)
    return std::unexpected(private_files::is_not_found(fd.error()) ? MetadataReadError::missing
                                                                   : MetadataReadError::io_error);
  // Reads through the descriptor opened above, not by path again, so a file swapped in under the
  // same name meanwhile is not picked up.
  auto bytes = private_files::read_regular_file(fd->get(), st, MAX_ARCHIVE_RECORD);
  if (bytes) return std::move(*bytes);
  return std::unexpected(bytes.error().stage == private_files::ReadError::Stage::TooLarge
                             ? MetadataReadError::oversized
                             : MetadataReadError::io_error);
}

}  // namespace

std::string_view metadata_error_word(MetadataReadError error) {
  return ERROR_WORDS[static_cast<std::size_t>(error)];
}

// All or nothing: one bad member or entry drops the whole record, and read_archive_records then
// reports parse_error instead of partial tracks.
std::optional<TrackMetadata> decode_tracks(std::string_view bytes) {
  auto value = strict_json::parse(bytes);
  if (!value) return std::nullopt;
  // Results come in the order of the names given here: index 0 is `offsets`, index 1 is
  // `relative_drift_ppm`. A null pointer stands for an absent member, so each is tested before it
  // is used; `offsets` is required.
  auto m = strict_json::members(*value, {"offsets", "relative_drift_ppm"});
  if (!m || !(*m)[0] || !(*m)[0]->is_array()) return std::nullopt;
  TrackMetadata t;
  for (const auto& offset : *(*m)[0]) {
    // A null entry is kept as an empty one so that later offsets keep their index: [0,null,480]
    // gives three entries, the second empty.
    if (offset.is_null()) {
      t.offsets.push_back(std::nullopt);
      continue;
    }
    auto n = strict_json::u64(offset);
    if (!n) return std::nullopt;
    t.offsets.push_back(*n);
  }
  // The drift may be absent or null, and both leave it empty. Any other value that is not an
  // accepted number refuses the record.
  if (const auto* drift = (*m)[1]; drift && !drift->is_null()) {
    auto n = strict_json::number(*drift);
    if (!n) return std::nullopt;
    t.relative_drift_ppm = *n;
  }
  return t;
}

// The two records are handled independently, so a broken `terminal.json` does not cost the tracks.
// handle_exit calls this with the session's lock held, so time spent here keeps callers of
// snapshot() and take() waiting.
NativeDiagnostics read_archive_records(const std::filesystem::path& archive) {
  NativeDiagnostics d;
  auto terminal = read_record(archive / "terminal.json");
  if (!terminal)
    d.terminal_error = terminal.error();
  else if (auto t = worker::decode_terminal(*terminal))
    d.terminal = std::move(*t);
  else
    d.terminal_error = MetadataReadError::parse_error;
  auto tracks = read_record(archive / "tracks.json");
  if (!tracks)
    d.tracks_error = tracks.error();
  else if (auto t = decode_tracks(*tracks))
    d.tracks = std::move(*t);
  else
    d.tracks_error = MetadataReadError::parse_error;
  return d;
}

// supervise runs this on a thread nobody joins, after the session was marked exited, so no caller
// is left to take an error.
void persist_failure(const std::filesystem::path& folder, std::uint32_t pid, const Failure& failure) {
  auto path = folder / fmt::format("host-failure-{}.json", pid);
  // O_EXCL makes the open fail when the name is taken. Returning then, before the unlink below,
  // means that only a file created by this call is ever removed.
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return;
  std::string text = failure_record_text(failure);
  bool kept = sys::write_all(fd.get(), text).has_value();
  // A file system that cannot flush at all has lost nothing.
  if (kept && ::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) kept = false;
  // Closed by hand because a write error may surface only at close, where a destructor would drop
  // it. It runs even when the write already failed, so the descriptor is released before the
  // unlink.
  if (fd.close() != 0) kept = false;
  // A record cut short (a full disk) cannot be read, yet would take the name: none is better.
  if (!kept) ::unlink(path.c_str());
}

// ---- text forms ----

std::string to_text(const StartupStage& s) {
  // Doubled braces are fmt's escape for literal ones: stage `spawned` at 12 ms gives
  // {"stage":"spawned","elapsedMs":12}.
  return fmt::format(R"({{"stage":{},"elapsedMs":{}}})", worker::quote(s.stage), s.elapsed_ms);
}

// Built piece by piece: the opening format leaves the `stages` array and the object unclosed for
// the code below to finish.
std::string to_text(const StartupTrace& t) {
  std::string out =
      fmt::format(R"({{"stage":{},"elapsedMs":{},"stages":[)", worker::quote(t.stage), t.elapsed_ms);
  for (std::size_t i = 0; i < t.stages.size(); ++i) {
    if (i) out += ',';
    out += to_text(t.stages[i]);
  }
  out += ']';
  if (!t.warnings.empty()) {
    out += R"(,"warnings":[)";
    for (std::size_t i = 0; i < t.warnings.size(); ++i) {
      if (i) out += ',';
      out += worker::quote(t.warnings[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string to_text(const WorkerTerminal& t) {
  // Placeholders are filled by position, so a field added to the format needs its argument at the
  // same place in the list; `levels` takes two. Free text must go through worker::quote or
  // optional_text_json to be escaped.
  return fmt::format(
      R"({{"version":{},"phase":"{}","captured_frames":{},"levels":[{},{}],"quality_warnings":{},)"
      R"("first_warning":{},"live_failure":{},"reason":{},"gap_count":{},"total_lost_ms":{},)"
      R"("longest_gap_ms":{},"owner_loop_stalls":{},"longest_owner_loop_gap_ms":{},)"
      R"("longest_fragment_seal_ms":{}}})",
      t.version, t.phase, t.captured_frames, worker::format_number(t.levels[0]),
      worker::format_number(t.levels[1]), t.quality_warnings, optional_text_json(t.first_warning),
      optional_text_json(t.live_failure), worker::quote(t.reason), t.gap_count, t.total_lost_ms,
      t.longest_gap_ms, t.owner_loop_stalls, t.longest_owner_loop_gap_ms, t.longest_fragment_seal_ms);
}

// Offsets 0, empty and 480 without a drift give
// {"offsets":[0,null,480],"relative_drift_ppm":null}.
std::string to_text(const TrackMetadata& t) {
  std::string out = R"({"offsets":[)";
  for (std::size_t i = 0; i < t.offsets.size(); ++i) {
    if (i) out += ',';
    out += t.offsets[i] ? std::to_string(*t.offsets[i]) : "null";
  }
  out += R"(],"relative_drift_ppm":)";
  out += t.relative_drift_ppm ? worker::format_number(*t.relative_drift_ppm) : "null";
  out += '}';
  return out;
}

// `terminal` and `tracks` are written even when absent, as null, while an error key appears only
// when set. A missing `tracks.json` gives "tracks":null followed by "tracks_error":"missing".
std::string to_text(const NativeDiagnostics& d) {
  std::string out = R"({"terminal":)";
  out += d.terminal ? to_text(*d.terminal) : "null";
  out += R"(,"tracks":)";
  out += d.tracks ? to_text(*d.tracks) : "null";
  if (d.terminal_error)
    out += fmt::format(R"(,"terminal_error":"{}")", metadata_error_word(*d.terminal_error));
  if (d.tracks_error) out += fmt::format(R"(,"tracks_error":"{}")", metadata_error_word(*d.tracks_error));
  out += '}';
  return out;
}

std::string failure_record_text(const Failure& f) {
  std::string out =
      fmt::format(R"({{"kind":{},"message":{})", worker::quote(f.kind), worker::quote(f.message));
  // The trace is already JSON text, so it is appended unquoted; without a trace the key is left
  // out, not set to null.
  if (f.startup) out += R"(,"startup":)" + to_text(*f.startup);
  out += '}';
  return out;
}

// ---- value forms ----

nlohmann::json to_value(const StartupStage& s) {
  return {{"stage", s.stage}, {"elapsedMs", s.elapsed_ms}};
}

nlohmann::json to_value(const StartupTrace& t) {
  // The explicit empty array keeps `stages` as [] for a trace without stages; the loop alone would
  // then leave the key out.
  nlohmann::json v = {{"stage", t.stage}, {"elapsedMs", t.elapsed_ms}, {"stages", nlohmann::json::array()}};
  for (const auto& s : t.stages) v["stages"].push_back(to_value(s));
  if (!t.warnings.empty()) v["warnings"] = t.warnings;
  return v;
}

nlohmann::json to_value(const WorkerTerminal& t) {
  // nlohmann reads a braced list as an object only if each element is a pair starting with a
  // string. The outer list therefore becomes an object, while the two numbers under `levels` stay
  // an array.
  return {{"version", t.version},
          {"phase", t.phase},
          {"captured_frames", t.captured_frames},
          {"levels", {float_value(t.levels[0]), float_value(t.levels[1])}},
          {"quality_warnings", t.quality_warnings},
          {"first_warning", optional_text_value(t.first_warning)},
          {"live_failure", optional_text_value(t.live_failure)},
          {"reason", t.reason},
          {"gap_count", t.gap_count},
          {"total_lost_ms", t.total_lost_ms},
          {"longest_gap_ms", t.longest_gap_ms},
          {"owner_loop_stalls", t.owner_loop_stalls},
          {"longest_owner_loop_gap_ms", t.longest_owner_loop_gap_ms},
          {"longest_fragment_seal_ms", t.longest_fragment_seal_ms}};
}

nlohmann::json to_value(const TrackMetadata& t) {
  nlohmann::json offsets = nlohmann::json::array();
  // Both branches are spelled as json because an integer and nullptr have no common type for the
  // conditional.
  for (const auto& o : t.offsets) offsets.push_back(o ? nlohmann::json(*o) : nlohmann::json(nullptr));
  return {{"offsets", offsets},
          {"relative_drift_ppm", t.relative_drift_ppm ? float_value(*t.relative_drift_ppm) : nullptr}};
}

nlohmann::json to_value(const NativeDiagnostics& d) {
  nlohmann::json v = {{"terminal", d.terminal ? to_value(*d.terminal) : nullptr},
                      {"tracks", d.tracks ? to_value(*d.tracks) : nullptr}};
  // Added only when set, as in the text form, so a reader can take the key's presence as the sign
  // of a failed read.
  if (d.terminal_error) v["terminal_error"] = metadata_error_word(*d.terminal_error);
  if (d.tracks_error) v["tracks_error"] = metadata_error_word(*d.tracks_error);
  return v;
}

}  // namespace meeting_media_host
