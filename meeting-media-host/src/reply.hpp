// The supervisor's reading of one status line of the helper: the keys it uses, strictly typed
// (a missing required key, a duplicate key, a wrong type or range, an unknown phase: no reply).
// Keys in any order; other keys ignored; an array of the ten values in table order (and of
// `pts_ns`, `pcm` for a packet) accepted in place of the object. A null level reads as 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "session.hpp"

namespace meeting_media_host {

struct Reply {
  std::uint16_t version = 0;
  std::uint64_t id = 0;
  Phase phase = Phase::starting;
  std::uint64_t captured_frames = 0;
  std::array<double, 2> levels{0.0, 0.0};
  std::uint64_t quality_warnings = 0;
  std::optional<std::string> first_warning;
  std::optional<std::string> live_failure;
  std::string reason;
  std::vector<Packet> audio;
};

std::optional<Reply> decode_reply(std::string_view line);

}  // namespace meeting_media_host
