// The desktop program's reading of what the helper writes: status lines and the terminal
// record, both holding a State.
#include <algorithm>
#include <span>

#include "protocol.hpp"
#include "strict_json.hpp"

namespace worker {
namespace {

using nlohmann::json;

constexpr std::string_view PHASES[] = {"starting", "recording", "stopping", "stopped"};
// The order is shared: read_state stores counter i through into[i], and decode_terminal lists the
// same six names last in its members. Change all three together.
constexpr std::string_view COUNTERS[] = {"gap_count",
                                         "total_lost_ms",
                                         "longest_gap_ms",
                                         "owner_loop_stalls",
                                         "longest_owner_loop_gap_ms",
                                         "longest_fragment_seal_ms"};

// Where each State member stands among a record's members.
struct Places {
  // Indexes into the vector from strict_json::members. They differ by record because a status line
  // has `id` at 1, which moves phase from 1 to 2 and the rest along with it.
  std::size_t version, phase, frames, levels, warnings, first_warning, live_failure, reason;
};

// An optional text member: absent or null is none; anything but a string fails.
bool optional_text(const json* v, std::optional<std::string>& out) {
  // Absent and null both leave `out` untouched, so it keeps the empty optional of a fresh State.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Reads the State members of `f` at `at`, and the counters (each absent one reading as 0).
// `version`, `phase`, `captured_frames` and `reason` are required; `levels` and
// `quality_warnings` too when `summary_required`.
std::optional<State> read_state(const std::vector<const json*>& f, const Places& at, bool summary_required,
                                std::span<const json* const, std::size(COUNTERS)> counters) {
  // These null tests must come before the dereferences below, since an absent member is a null
  // pointer.
  for (std::size_t required : {at.version, at.phase, at.frames, at.reason})
    if (!f[required]) return std::nullopt;
  if (summary_required && (!f[at.levels] || !f[at.warnings])) return std::nullopt;
  auto version = strict_json::u16(*f[at.version]);
  auto frames = strict_json::u64(*f[at.frames]);
  const json& phase = *f[at.phase];
  // The order matters: get_ref throws on a value that is not a string, so is_string has to
  // short-circuit first. The test on reason protects its get further down in the same way.
  if (!version || !frames || !phase.is_string() ||
      std::ranges::find(PHASES, phase.get_ref<const std::string&>()) == std::end(PHASES) ||
      !f[at.reason]->is_string())
    return std::nullopt;
  State s;
  s.version = *version;
  s.phase = phase.get<std::string>();
  s.captured_frames = *frames;
  s.reason = f[at.reason]->get<std::string>();
  // Absent levels keep the default 0.0 pair. A null in place of the whole pair is refused; only a
  // null inside it reads as 0.
  if (f[at.levels]) {
    auto levels = strict_json::levels(*f[at.levels]);
    if (!levels) return std::nullopt;
    s.levels = *levels;
  }
  if (f[at.warnings]) {
    auto warnings = strict_json::u64(*f[at.warnings]);
    if (!warnings) return std::nullopt;
    s.quality_warnings = *warnings;
  }
  if (!optional_text(f[at.first_warning], s.first_warning) ||
      !optional_text(f[at.live_failure], s.live_failure))
    return std::nullopt;
  // Targets in the order of COUNTERS, matched by index alone.
  std::uint64_t* into[] = {&s.gap_count,
                           &s.total_lost_ms,
                           &s.longest_gap_ms,
                           &s.owner_loop_stalls,
                           &s.longest_owner_loop_gap_ms,
                           &s.longest_fragment_seal_ms};
  for (std::size_t i = 0; i < std::size(COUNTERS); ++i) {
    // Only an absent counter keeps its 0. One that is present but null, negative or fractional
    // refuses the whole record.
    if (!counters[i]) continue;
    auto n = strict_json::u64(*counters[i]);
    if (!n) return std::nullopt;
    *into[i] = *n;
  }
  return s;
}

// Takes a packet as an object or as a two-value array. A one-value array leaves the pcm pointer
// null and is refused.
std::optional<Audio> decode_audio(const json& value) {
  auto m = strict_json::members(value, {"pts_ns", "pcm"});
  if (!m || !(*m)[0] || !(*m)[1] || !(*m)[1]->is_array()) return std::nullopt;
  auto pts = strict_json::u64(*(*m)[0]);
  if (!pts) return std::nullopt;
  Audio audio;
  audio.pts_ns = *pts;
  audio.pcm.reserve((*m)[1]->size());
  for (const auto& byte : *(*m)[1]) {
    auto b = strict_json::u64(byte);
    // Checked before the narrowing cast, which would otherwise turn 256 into 0.
    if (!b || *b > 255) return std::nullopt;
    audio.pcm.push_back(static_cast<std::uint8_t>(*b));
  }
  return audio;
}

}  // namespace

std::optional<State> decode_terminal(std::string_view bytes) {
  auto value = strict_json::parse(bytes);
  if (!value) return std::nullopt;
  auto m = strict_json::members(
      *value, {"version", "phase", "captured_frames", "levels", "quality_warnings", "first_warning",
               "live_failure", "reason", "gap_count", "total_lost_ms", "longest_gap_ms", "owner_loop_stalls",
               "longest_owner_loop_gap_ms", "longest_fragment_seal_ms"});
  if (!m) return std::nullopt;
  // Members 0 to 7 are the State fields and 8 to 13 the six counters. The vector has all 14 places
  // even for a shorter array, so the subspan stays in range; missing places are null.
  return read_state(*m, Places{0, 1, 2, 3, 4, 5, 6, 7}, true,
                    std::span(*m).subspan<8, std::size(COUNTERS)>());
}

std::optional<Response> decode_response(std::string_view line) {
  auto value = strict_json::parse(line);
  if (!value) return std::nullopt;
  auto m =
      strict_json::members(*value, {"version", "id", "phase", "captured_frames", "levels", "quality_warnings",
                                    "first_warning", "live_failure", "reason", "audio"});
  if (!m) return std::nullopt;
  const auto& f = *m;
  // The counters are read by name only: the array form ends with `audio`.
  std::array<const json*, std::size(COUNTERS)> counters{};
  if (value->is_object())
    for (std::size_t i = 0; i < std::size(COUNTERS); ++i)
      if (auto it = value->find(std::string(COUNTERS[i])); it != value->end()) counters[i] = &*it;
  // Only presence is asked of `id` here, and 0 is a valid value, as it marks a line that answers
  // no request.
  if (!f[1] || !f[9] || !f[9]->is_array()) return std::nullopt;
  auto id = strict_json::u64(*f[1]);
  if (!id) return std::nullopt;
  // The places skip 1 (`id`) and 9 (`audio`), which are read here rather than in read_state. When
  // the line is an array the counters are still null, so they read as 0.
  auto state = read_state(f, Places{0, 2, 3, 4, 5, 6, 7, 8}, false, counters);
  if (!state) return std::nullopt;
  Response r;
  r.id = *id;
  r.state = std::move(*state);
  r.audio.reserve(f[9]->size());
  for (const auto& item : *f[9]) {
    auto audio = decode_audio(item);
    // One bad packet refuses the whole line, so a caller never gets a response with part of its
    // audio.
    if (!audio) return std::nullopt;
    r.audio.push_back(std::move(*audio));
  }
  return r;
}

}  // namespace worker
