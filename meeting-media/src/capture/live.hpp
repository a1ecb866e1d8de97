// The live preview's graph: the mixer's 10 ms chunks (preview_mixer.hpp) resampled to 16 kHz
// mono by a small graph and handed out with continuous timestamps. Any inconsistency
// disables the preview (the recording goes on).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/gobject_ref.hpp"
#include "capture/preview_mixer.hpp"

namespace live {

// One 16 kHz output buffer.
struct Output {
  std::uint64_t pts_ns = 0;
  std::vector<std::uint8_t> pcm;
};

class LiveAudio {
 public:
  static mm::Result<LiveAudio> create();

  // Reads the live graph's bus; returns whether it reached its end.
  mm::Result<bool> check();
  mm::Result<void> push_track(std::size_t index, std::uint64_t start_offset, GstSample* sample);
  mm::Result<void> mix(const std::vector<bool>& ended);
  mm::Result<std::vector<Output>> take();

  bool ended() const { return ended_; }
  bool delivery_pending() const;

 private:
  LiveAudio() = default;
  // One mixed chunk as a timestamped buffer for the converter.
  mm::Result<sys::Ref<GstBuffer>> make_chunk(const std::vector<std::int16_t>& samples,
                                             std::uint64_t position_after);

  sys::Ref<GstAppSrc> input_;
  sys::Ref<GstAppSink> output_;
  std::uint64_t next_input_ = 0;
  std::uint64_t next_output_pts_ = 0;
  sys::Ref<GstSample> held_;  // pulled, but over the budget of the last take
  Preview preview_;
  bool ended_ = false;
  bool eos_sent_ = false;
  // Declared last, so the graph is the first thing stopped when the preview goes.
  mm::Graph pipeline_;
};

}  // namespace live
