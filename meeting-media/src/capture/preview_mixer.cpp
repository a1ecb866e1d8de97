/*
 * Sums tracks of 16-bit samples on one common timeline and cuts the result into chunks. Pushing
 * queues a buffer under its track's start offset and local frame; mixing then advances one shared
 * position as far as the running tracks reach. Nothing here locks, so calls on one mixer must not
 * overlap.
 */
#include "capture/preview_mixer.hpp"

#include <algorithm>
#include <limits>

#include "base/try.hpp"

namespace live {

std::uint64_t Preview::leading_end() const {
  std::uint64_t leading = 0;
  for (const auto& track : tracks) leading = std::max(leading, track.common_end());
  return leading;
}

mm::Result<void> Preview::push_track(std::size_t index, std::uint64_t start_offset,
                                     std::optional<std::uint64_t> buffer_offset, const std::uint8_t* data,
                                     std::size_t size) {
  if (tracks.size() < index + 1) tracks.resize(index + 1);
  PreviewTrack& track = tracks[index];
  if (!buffer_offset) return mm::fail("Missing preview offset");
  if (*buffer_offset < track.end) return mm::fail(COVERAGE_GAP);
  if (size % 2 != 0) return mm::fail("Invalid preview alignment");
  if (size > MAX_TRACK_BUFFER) return mm::fail("Preview exceeds queue budget");
  const std::size_t n = size / 2;
  // The queue's start is counted back from its end, so samples kept from before a hole would land
  // at wrong positions.
  if (*buffer_offset > track.end) track.queue.clear();
  // Keeps the newest samples: with 239900 queued and 480 arriving, the oldest 380 go.
  if (track.queue.size() + n > QUEUE_LIMIT) {
    const std::size_t drop = std::min(track.queue.size(), track.queue.size() + n - QUEUE_LIMIT);
    track.queue.erase(track.queue.begin(), track.queue.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  track.offset = start_offset;
  if (*buffer_offset > std::numeric_limits<std::uint64_t>::max() - n)
    return mm::fail("Preview offset overflow");
  track.end = *buffer_offset + n;
  for (std::size_t i = 0; i < n; ++i)
    track.queue.push_back(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8))));
  return {};
}

mm::Result<void> Preview::mix(
    const std::vector<bool>& ended,
    const std::function<mm::Result<void>(const std::vector<std::int16_t>&, std::uint64_t)>& emit) {
  tracks.resize(ended.size());
  const std::uint64_t leading = leading_end();
  bool all_ended = true;
  std::optional<std::uint64_t> target;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (ended[i]) continue;
    all_ended = false;
    // A running track without an offset has no place on the timeline yet, so mixing waits for it.
    if (!tracks[i].offset) return {};
    target = std::min(target.value_or(std::numeric_limits<std::uint64_t>::max()), tracks[i].common_end());
  }
  const std::uint64_t goal = all_ended ? leading : *target;

  // A queue as long as its track's end still holds frame 0, so a late start counts as silence.
  // Otherwise the position must not lie before the oldest sample left.
  std::uint64_t floor = 0;
  for (const auto& track : tracks)
    if (track.queue.size() != track.end) floor = std::max(floor, track.queue_start());
  if (position < floor) {
    pending.clear();
    position = floor;
  }
  for (auto& track : tracks) {
    while (!track.queue.empty() && track.queue_start() < position) track.queue.pop_front();
  }

  // From position 0 to goal 1000, chunks end at 480 and 960, and 40 samples stay pending. Once all
  // tracks have ended, those leave as a short last chunk.
  for (int chunks = 0; chunks < MAX_PASSES;) {
    if (position >= goal && (pending.empty() || !all_ended)) break;
    const std::uint64_t room = CHUNK - pending.size();
    const std::uint64_t m = position >= goal ? 0 : std::min(goal - position, room);
    for (std::uint64_t k = 0; k < m; ++k) {
      std::int32_t sum = 0;
      for (auto& track : tracks) {
        const std::uint64_t begin = track.offset.value_or(0);
        if (begin <= position && position < track.common_end()) {
          if (track.queue.empty()) return mm::fail(COVERAGE_GAP);
          sum += track.queue.front();
          track.queue.pop_front();
        }
      }
      pending.push_back(static_cast<std::int16_t>(std::clamp<std::int32_t>(sum, -32768, 32767)));
      ++position;
    }
    if (pending.size() < CHUNK && !all_ended) break;
    if (pending.empty()) break;
    TRY(emit(pending, position));
    pending.clear();
    ++chunks;
  }
  return {};
}

// With 1000000 expected, 937501 to 1062499 snap to it, 937500 fails as a step back, and 1062500 is
// returned unchanged.
mm::Result<std::uint64_t> align_output_pts(std::uint64_t pts, std::uint64_t expected) {
  const std::uint64_t earliest = expected > OUTPUT_SAMPLE_NS - 1 ? expected - (OUTPUT_SAMPLE_NS - 1) : 0;
  if (pts < earliest) return mm::fail(COVERAGE_GAP);
  const std::uint64_t distance = pts > expected ? pts - expected : expected - pts;
  if (distance < OUTPUT_SAMPLE_NS) return expected;
  return pts;
}

}  // namespace live
