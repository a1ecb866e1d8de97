// The two buffer probes of a track's graph, on its streaming threads: the position probe
// notes each buffer's arrival and samples (and the track's start on the recording's
// timeline, recorded in `tracks.json` at once); the frame probe restamps the 48 kHz frames
// that enter the output tee on a gapless timeline.
#include "capture/probes.hpp"

#include "base/gobject_ref.hpp"
#include "base/startup.hpp"

namespace pipeline {
namespace {

// State owned by one probe and deleted with it. The frame probe's copy has no epoch, recorder or
// bus, so only the position probe may use those.
struct ProbeContext {
  std::shared_ptr<SharedProgress> progress;
  std::shared_ptr<Epoch> epoch;
  archive::Recorder recorder;
  sys::Ref<GstBus> bus;
  std::size_t track = 0;
};

// Reads the rate from the pad's current caps and falls back to FRAME_RATE when there are none or
// they hold no positive rate.
std::uint64_t pad_rate(GstPad* pad) {
  std::uint64_t rate = FRAME_RATE;
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  if (caps && gst_caps_get_size(caps) > 0) {
    gint value = 0;
    if (gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &value) && value > 0)
      rate = static_cast<std::uint64_t>(value);
  }
  return rate;
}

// Counts two bytes per sample. Once the record is closed, buffers are dropped; the flag is read
// under the progress mutex, so closing under that mutex cannot fall in the middle of a count.
GstPadProbeReturn position_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* context = static_cast<ProbeContext*>(data);
  GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const Instant now = Clock::now();
  const std::uint64_t rate = pad_rate(pad);
  const gsize size = gst_buffer_get_size(buffer);

  std::lock_guard lock(context->progress->mutex);
  Progress& progress = context->progress->value;
  if (progress.closed) return GST_PAD_PROBE_DROP;
  if (size < 2) return GST_PAD_PROBE_OK;
  const std::uint64_t n = size / 2;
  if (!progress.offset) {
    // A buffer arrives after its last sample, so the track began one buffer length earlier: 480
    // samples at 48 kHz put the start 10 ms before now.
    const Instant start = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    static_cast<double>(n) / static_cast<double>(rate)));
    // Taken while the progress mutex is held, so other code needing both must lock in this order.
    // The first track to get here sets the epoch and gets offset 0.
    std::unique_lock epoch_lock(context->epoch->mutex);
    if (!context->epoch->start) context->epoch->start = start;
    const std::uint64_t offset = start_offset(start, *context->epoch->start);
    auto recorded = context->recorder(context->track, offset);
    // On failure the offset stays unset and the buffer is dropped, so the next buffer tries to
    // record the start again.
    if (!recorded) {
      g_autoptr(GError) error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE,
                                                    recorded.error().message().c_str());
      gst_bus_post(context->bus.get(), gst_message_new_error(nullptr, error, nullptr));
      return GST_PAD_PROBE_DROP;
    }
    progress.offset = offset;
    progress.first = now;
    epoch_lock.unlock();
    startup::stage(context->track == 0 ? startup::stages::MICROPHONE_FIRST_BUFFER
                                       : startup::stages::SYSTEM_FIRST_BUFFER);
  }
  count_buffer(progress, now, n, rate, GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP));
  return GST_PAD_PROBE_OK;
}

// Stamps come from the running frame count and replace whatever timing the buffer carried. They
// are local to the track and leave out its start offset.
GstPadProbeReturn frame_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* context = static_cast<ProbeContext*>(data);
  GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const std::uint64_t n = gst_buffer_get_size(buffer) / 2;
  FrameStamp stamp;
  {
    std::lock_guard lock(context->progress->mutex);
    stamp = stamp_frames(context->progress->value, n);
  }
  // This may return a copy and give up the old reference, so the result has to be stored back in
  // the probe info.
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = stamp.pts_ns;
  GST_BUFFER_DURATION(buffer) = stamp.duration_ns;
  GST_BUFFER_OFFSET(buffer) = stamp.offset;
  GST_BUFFER_OFFSET_END(buffer) = stamp.offset_end;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Both contexts share one progress record, which is why the first copies the pointer and only the
// second moves it.
void attach_probes(GstElement* position, GstElement* output, std::shared_ptr<SharedProgress> progress,
                   std::shared_ptr<Epoch> epoch, archive::Recorder recorder, GstBus* bus, std::size_t track) {
  auto* position_context = new ProbeContext{progress, std::move(epoch), std::move(recorder),
                                            sys::Ref<GstBus>(GST_BUS(gst_object_ref(bus))), track};
  g_autoptr(GstPad) src = gst_element_get_static_pad(position, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, position_probe, position_context,
                    [](gpointer data) { delete static_cast<ProbeContext*>(data); });
  auto* frame_context = new ProbeContext{std::move(progress), nullptr, {}, nullptr, track};
  g_autoptr(GstPad) sink = gst_element_get_static_pad(output, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, frame_probe, frame_context,
                    [](gpointer data) { delete static_cast<ProbeContext*>(data); });
}

}  // namespace pipeline
