/*
 * Turns the mixer's live output into answer packets whose timestamps never run backwards, and
 * shortens the final answer from its oldest end.
 */
#include "worker/answers.hpp"

#include <limits>

#include "base/console.hpp"
#include "capture/pipeline.hpp"

namespace worker {

std::vector<Audio> take_audio(pipeline::MediaPipeline& pipeline, std::uint64_t& next_pts_ns) {
  std::vector<Audio> packets;
  std::size_t total = 0;
  // Works on a copy: next_pts_ns moves only when every output passes, and a failure also discards
  // the packets gathered so far.
  std::uint64_t next = next_pts_ns;
  for (auto& output : pipeline.take_live()) {
    total += output.pcm.size();
    if (total > MAX_ANSWER_BYTES || output.pcm.size() % 2 != 0) {
      pipeline.disable_live("invalid_live_audio");
      return {};
    }
    // Only a step back fails; a later timestamp is accepted and leaves a gap.
    if (output.pts_ns < next) {
      console::diagnostic("native_live_coverage_failure stage=worker_packet_pts actual={} expected={}",
                          output.pts_ns, next);
      pipeline.disable_live(live::COVERAGE_GAP);
      return {};
    }
    const std::uint64_t duration = output.pcm.size() / 2 * live::OUTPUT_SAMPLE_NS;
    // Compares by subtraction, since the sum below could wrap.
    if (output.pts_ns > std::numeric_limits<std::uint64_t>::max() - duration) {
      pipeline.disable_live("invalid_live_audio");
      return {};
    }
    next = output.pts_ns + duration;
    packets.push_back(Audio{output.pts_ns, std::move(output.pcm)});
  }
  next_pts_ns = next;
  return packets;
}

void trim_final_packets(std::vector<Audio>& packets) {
  std::size_t bytes = 0;
  for (const auto& p : packets) bytes += p.pcm.size();
  std::size_t drop = 0;
  // Exceeding either limit is enough to drop: 503 small packets lose their first 3.
  while (drop < packets.size() && (bytes > MAX_ANSWER_BYTES || packets.size() - drop > MAX_FINAL_PACKETS)) {
    bytes -= packets[drop].pcm.size();
    ++drop;
  }
  packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace worker
