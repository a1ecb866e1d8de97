/*
 * Turns one status line into a Reply, or into nothing if a used field is wrong. The text is parsed
 * strictly, its members are looked up by name or position, and the values are then type-checked
 * one by one. A single bad packet rejects the whole line, so callers never see a partly filled
 * reply.
 */
#include "reply.hpp"

#include "strict_json.hpp"

namespace meeting_media_host {
namespace {

// Both members are required; a sample byte above 255 is refused rather than truncated.
std::optional<Packet> decode_packet(const nlohmann::json& value) {
  auto m = strict_json::members(value, {"pts_ns", "pcm"});
  if (!m || !(*m)[0] || !(*m)[1] || !(*m)[1]->is_array()) return std::nullopt;
  auto pts = strict_json::u64(*(*m)[0]);
  if (!pts) return std::nullopt;
  Packet p;
  p.pts_ns = *pts;
  p.pcm.reserve((*m)[1]->size());
  for (const auto& byte : *(*m)[1]) {
    auto b = strict_json::u64(byte);
    if (!b || *b > 255) return std::nullopt;
    p.pcm.push_back(static_cast<std::uint8_t>(*b));
  }
  return p;
}

}  // namespace

std::optional<Reply> decode_reply(std::string_view line) {
  auto value = strict_json::parse(line);
  if (!value) return std::nullopt;
  auto m =
      strict_json::members(*value, {"version", "id", "phase", "captured_frames", "levels", "quality_warnings",
                                    "first_warning", "live_failure", "reason", "audio"});
  if (!m) return std::nullopt;
  const auto& f = *m;
  // Positions in the name list above: version, id, phase, captured_frames, reason and audio. As
  // audio is last, the array form needs all ten values.
  for (std::size_t required : {0, 1, 2, 3, 8, 9})
    if (!f[required]) return std::nullopt;
  Reply r;
  auto version = strict_json::u16(*f[0]);
  auto id = strict_json::u64(*f[1]);
  auto phase = f[2]->is_string() ? phase_from_word(f[2]->get_ref<const std::string&>()) : std::nullopt;
  auto frames = strict_json::u64(*f[3]);
  if (!version || !id || !phase || !frames || !f[8]->is_string() || !f[9]->is_array()) return std::nullopt;
  r.version = *version;
  r.id = *id;
  r.phase = *phase;
  r.captured_frames = *frames;
  r.reason = f[8]->get<std::string>();
  // Absent levels keep their zeros, but a null in place of the pair is refused.
  if (f[4]) {
    auto levels = strict_json::levels(*f[4]);
    if (!levels) return std::nullopt;
    r.levels = *levels;
  }
  if (f[5]) {
    auto warnings = strict_json::u64(*f[5]);
    if (!warnings) return std::nullopt;
    r.quality_warnings = *warnings;
  }
  // For these two texts null counts as absent.
  for (auto [member, out] : {std::pair{f[6], &r.first_warning}, std::pair{f[7], &r.live_failure}}) {
    if (!member || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *out = member->get<std::string>();
  }
  r.audio.reserve(f[9]->size());
  for (const auto& packet : *f[9]) {
    auto p = decode_packet(packet);
    if (!p) return std::nullopt;
    r.audio.push_back(std::move(*p));
  }
  return r;
}

}  // namespace meeting_media_host
