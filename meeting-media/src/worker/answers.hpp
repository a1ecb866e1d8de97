// The preview's audio in the owner's answers: the mixer's output turned into audio packets
// that follow on from those already sent, within one answer's budget. Any inconsistency
// switches the preview off (the recording goes on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol.hpp"

namespace pipeline {
class MediaPipeline;
}

namespace worker {

// Most audio bytes one answer carries, and most packets in the final answer.
inline constexpr std::size_t MAX_ANSWER_BYTES = 160000;
inline constexpr std::size_t MAX_FINAL_PACKETS = 500;

// Audio packets for one answer, checking that they follow the packets already sent
// (`next_pts_ns`, moved on past them).
std::vector<Audio> take_audio(pipeline::MediaPipeline& pipeline, std::uint64_t& next_pts_ns);

// Drops the oldest packets until they fit the final answer's budget.
void trim_final_packets(std::vector<Audio>& packets);

}  // namespace worker
