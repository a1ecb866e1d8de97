/*
 * Carries preview audio from the capture tracks to 16 kHz output buffers. Track samples enter the
 * mixer through `push_track`, `mix` stamps the mixed chunks and pushes them into the converter
 * graph, and `take` pulls the converted audio out within a byte budget. `next_input_` and
 * `next_output_pts_` remember where each side should continue, so gaps and steps back are noticed.
 * Once every track has ended and the mixer is drained, `mix` sends the end of stream, which
 * `check` later sees on the bus.
 */
#include "capture/live.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "capture/gst.hpp"

namespace live {
namespace {

// Neither end ever blocks: a full input queue drops its oldest buffers, and so does the sink. 500
// chunks of 10 ms are 5 s of audio. With `sync=false` output is handed over without waiting for
// the clock.
constexpr const char* LIVE_GRAPH =
    "appsrc name=input format=time block=false max-buffers=500 max-bytes=0 max-time=0 leaky-type=downstream "
    "! "
    "audioresample ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! appsink name=output sync=false "
    "async=false "
    "max-buffers=500 drop=true wait-on-eos=false";

}  // namespace

mm::Result<LiveAudio> LiveAudio::create() {
  LiveAudio live;
  live.pipeline_ = TRY(pipeline::parse_graph(LIVE_GRAPH, "Invalid live graph"));
  GstElement* graph = live.pipeline_.get();
  sys::Ref<GstElement> input(gst_bin_get_by_name(GST_BIN(graph), "input"));
  if (!input) return mm::fail("Missing live input");
  // The type is checked while the reference is still held here, so a wrong element is released on
  // the way out.
  if (!GST_IS_APP_SRC(input.get())) return mm::fail("Invalid live input");
  live.input_.reset(GST_APP_SRC(input.release()));
  sys::Ref<GstElement> output(gst_bin_get_by_name(GST_BIN(graph), "output"));
  if (!output) return mm::fail("Missing live output");
  if (!GST_IS_APP_SINK(output.get())) return mm::fail("Invalid live output");
  live.output_.reset(GST_APP_SINK(output.release()));
  gst_app_src_set_caps(live.input_.get(), pipeline::mono_caps(48000).get());
  if (gst_element_set_state(graph, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return mm::fail("Element failed to change its state");
  return live;
}

mm::Result<bool> LiveAudio::check() {
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline_.get());
  if (!bus) return mm::fail("Live graph has no bus");
  // Bounded so that a flood of messages cannot hold the caller; the rest stay on the bus for the
  // next call. `ended_` is kept, so the end is still reported after its message is gone.
  for (int i = 0; i < 128; ++i) {
    g_autoptr(GstMessage) message = gst_bus_pop(bus);
    if (!message) break;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      ended_ = true;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      g_autoptr(GError) error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      return mm::fail(fmt::format("Live conversion failed: {}", error ? error->message : ""));
    }
  }
  return ended_;
}

mm::Result<void> LiveAudio::push_track(std::size_t index, std::uint64_t start_offset, GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return mm::fail("Preview has no buffer");
  std::optional<std::uint64_t> offset;
  if (GST_BUFFER_OFFSET_IS_VALID(buffer)) offset = GST_BUFFER_OFFSET(buffer);
  // The offset places the buffer on its track, so audio without one cannot be mixed.
  if (!offset) return mm::fail("Missing preview offset");
  const gsize size = gst_buffer_get_size(buffer);
  // Only whole 16-bit samples within the size limit are mapped. Other buffers reach the mixer as a
  // size with no data.
  if (size % 2 == 0 && size <= MAX_TRACK_BUFFER) {
    pipeline::MappedBuffer map(buffer, GST_MAP_READ);
    if (!map) return mm::fail("Failed to map buffer readable");
    return preview_.push_track(index, start_offset, offset, map.data(), map.size());
  }
  return preview_.push_track(index, start_offset, offset, nullptr, size);
}

mm::Result<void> LiveAudio::mix(const std::vector<bool>& ended) {
  // The chunks of one pass go to the converter together, so its thread wakes once for them.
  g_autoptr(GstBufferList) chunks = gst_buffer_list_new();
  TRY(preview_.mix(ended,
                   [&](const std::vector<std::int16_t>& samples, std::uint64_t after) -> mm::Result<void> {
                     gst_buffer_list_add(chunks, TRY(make_chunk(samples, after)).release());
                     return {};
                   }));
  if (gst_buffer_list_length(chunks) > 0) {
    // The push takes over the list even when it is refused, so the pointer is stolen to keep the
    // autoptr from releasing it again.
    const GstFlowReturn flow = gst_app_src_push_buffer_list(input_.get(), g_steal_pointer(&chunks));
    if (flow != GST_FLOW_OK)
      return mm::fail(mm::Error(gst_flow_get_name(flow)).context("Live converter rejected audio"));
  }
  const bool all_ended = std::all_of(ended.begin(), ended.end(), [](bool e) { return e; });
  // The end of stream goes in once, and only after the last mixed sample; audio pushed after it
  // would be refused.
  if (all_ended && preview_.position == preview_.leading_end() && preview_.pending.empty() && !eos_sent_) {
    eos_sent_ = true;
    GstFlowReturn flow = gst_app_src_end_of_stream(input_.get());
    if (flow != GST_FLOW_OK) return mm::fail(gst_flow_get_name(flow));
  }
  return {};
}

mm::Result<sys::Ref<GstBuffer>> LiveAudio::make_chunk(const std::vector<std::int16_t>& samples,
                                                      std::uint64_t position_after) {
  const std::uint64_t count = samples.size();
  // `position_after` counts samples at 48 kHz up to the chunk's end: 960 with 480 samples starts
  // at sample 480, which is 10,000,000 ns.
  const std::uint64_t pts = (position_after - count) * 1'000'000'000ULL / 48000;
  // Rounding undoes the truncation above: sample 1 becomes 20,833 ns and comes back as 1, not 0.
  const std::uint64_t sample_position = gst_util_uint64_scale_round(pts, 48000, GST_SECOND);
  const std::uint64_t expected = next_input_;
  // One sample of slack either way. With 480 expected, 479 to 481 pass, 478 fails, and 482 is
  // marked below as a discontinuity. Adding on the left avoids wrapping below zero when `expected`
  // is 0.
  if (sample_position + 1 < expected) return mm::fail(COVERAGE_GAP);
  sys::Ref<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, count * 2, nullptr));
  {
    pipeline::MappedBuffer map(buffer.get(), GST_MAP_WRITE);
    if (!map) return mm::fail("Live input has no buffer");
    for (std::size_t i = 0; i < count; ++i) {
      // Stored low byte first, as the S16LE caps promise: -2 becomes FE FF.
      const auto value = static_cast<std::uint16_t>(samples[i]);
      map.data()[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
      map.data()[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
  }
  GST_BUFFER_PTS(buffer.get()) = pts;
  GST_BUFFER_DURATION(buffer.get()) = gst_util_uint64_scale(count, GST_SECOND, 48000);
  if (sample_position > expected + 1) GST_BUFFER_FLAG_SET(buffer.get(), GST_BUFFER_FLAG_DISCONT);
  next_input_ = sample_position + count;
  return buffer;
}

mm::Result<std::vector<Output>> LiveAudio::take() {
  std::vector<Output> collected;
  std::size_t bytes = 0;
  for (int i = 0; i < MAX_PASSES; ++i) {
    // A sample held back by the last take goes first, which keeps the output in order.
    sys::Ref<GstSample> sample = std::move(held_);
    if (!sample) sample.reset(gst_app_sink_try_pull_sample(output_.get(), 0));
    if (!sample) break;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!buffer) return mm::fail("Live output has no buffer");
    const gsize size = gst_buffer_get_size(buffer);
    // A sample larger than the whole budget could never be delivered, so it fails here; one that
    // is held back always fits an empty take.
    if (size % 2 != 0 || size > TAKE_BUDGET) return mm::fail("Invalid live output size");
    if (bytes + size > TAKE_BUDGET) {
      held_ = std::move(sample);
      break;
    }
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return mm::fail("Live output has no timestamp");
    const std::uint64_t pts = TRY(align_output_pts(GST_BUFFER_PTS(buffer), next_output_pts_));
    const std::uint64_t duration = (size / 2) * OUTPUT_SAMPLE_NS;
    // Compared by subtraction, so the test itself cannot wrap.
    if (pts > std::numeric_limits<std::uint64_t>::max() - duration)
      return mm::fail("Live timestamp overflow");
    Output out;
    out.pts_ns = pts;
    out.pcm.resize(size);
    gst_buffer_extract(buffer, 0, out.pcm.data(), size);
    next_output_pts_ = pts + duration;
    bytes += size;
    collected.push_back(std::move(out));
  }
  return collected;
}

// Differs from `ended()`: with `wait-on-eos=false` the end can reach the bus while converted
// samples still wait in the sink. Nothing is pending only when no sample is held and the sink is
// drained.
bool LiveAudio::delivery_pending() const {
  if (held_) return true;
  return !gst_app_sink_is_eos(output_.get());
}

}  // namespace live
