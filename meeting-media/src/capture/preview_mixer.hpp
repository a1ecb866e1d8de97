// The live preview's mixer, free of GStreamer so it can be driven directly: the recording's
// tracks queued by their offsets on the common timeline, summed with saturation and cut into
// 10 ms chunks, plus the check that keeps the output's timestamps continuous.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace live {

// The failure that any break in the preview's timeline reports.
inline constexpr const char* COVERAGE_GAP = "live_coverage_gap";

inline constexpr std::uint64_t CHUNK = 480;               // 10 ms at 48 kHz
inline constexpr std::size_t QUEUE_LIMIT = 240000;        // 5 s at 48 kHz per track
inline constexpr std::size_t MAX_TRACK_BUFFER = 480000;   // bytes
inline constexpr std::size_t TAKE_BUDGET = 160000;        // bytes of 16 kHz output per take
inline constexpr std::uint64_t OUTPUT_SAMPLE_NS = 62500;  // one 16 kHz sample
inline constexpr int MAX_PASSES = 500;

struct PreviewTrack {
  std::optional<std::uint64_t> offset;
  std::deque<std::int16_t> queue;
  std::uint64_t end = 0;  // track-local frame after the last queued sample
  std::uint64_t common_end() const { return offset.value_or(0) + end; }
  std::uint64_t queue_start() const { return common_end() - queue.size(); }
};

// The mixer state, free of GStreamer so it can be driven directly.
struct Preview {
  std::vector<PreviewTrack> tracks;
  std::vector<std::int16_t> pending;
  std::uint64_t position = 0;

  // Queues one buffer of track-local frames [buffer_offset, buffer_offset + size/2).
  mm::Result<void> push_track(std::size_t index, std::uint64_t start_offset,
                              std::optional<std::uint64_t> buffer_offset, const std::uint8_t* data,
                              std::size_t size);
  // Mixes what every running track covers; `emit` receives each finished chunk and the
  // common position right after it. `ended` has one flag per capture track.
  mm::Result<void> mix(
      const std::vector<bool>& ended,
      const std::function<mm::Result<void>(const std::vector<std::int16_t>&, std::uint64_t)>& emit);
  std::uint64_t leading_end() const;
};

// Output buffers whose timestamps the take step accepts and adjusts; exposed for tests.
// Returns the timestamp to hand out, or an error ("live_coverage_gap").
mm::Result<std::uint64_t> align_output_pts(std::uint64_t pts, std::uint64_t expected);

}  // namespace live
