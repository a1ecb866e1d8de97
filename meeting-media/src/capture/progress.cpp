#include "capture/progress.hpp"

#include <cmath>
#include <limits>

#include "protocol.hpp"
#include "base/gobject_ref.hpp"
#include "base/saturating.hpp"
#include "base/startup.hpp"

namespace pipeline {
namespace {

struct ProbeContext {
  std::shared_ptr<SharedProgress> progress;
  std::shared_ptr<Epoch> epoch;
  archive::Recorder recorder;
  mm::Ref<GstBus> bus;
  std::size_t track = 0;
};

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

GstPadProbeReturn position_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* context = static_cast<ProbeContext*>(data);
  GstBuffer* buffer = gst_pad_probe_info_get_buffer(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const Instant now = Clock::now();
  const std::uint64_t rate = pad_rate(pad);
  const gsize size = gst_buffer_get_size(buffer);
  if (size < 2) return GST_PAD_PROBE_OK;
  const std::uint64_t n = size / 2;

  std::lock_guard lock(context->progress->mutex);
  Progress& progress = context->progress->value;
  if (!progress.offset) {
    const Instant start = now - std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
    std::unique_lock epoch_lock(context->epoch->mutex);
    if (!context->epoch->start) context->epoch->start = start;
    const std::uint64_t offset = start_offset(start, *context->epoch->start);
    auto recorded = context->recorder(context->track, offset);
    if (!recorded) {
      g_autoptr(GError) error =
          g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, recorded.error().message().c_str());
      gst_bus_post(context->bus.get(), gst_message_new_error(nullptr, error, nullptr));
      return GST_PAD_PROBE_DROP;
    }
    progress.offset = offset;
    progress.first = now;
    epoch_lock.unlock();
    startup::stage(context->track == 0 ? startup::stages::microphone_first_buffer : startup::stages::system_first_buffer);
  }
  count_buffer(progress, now, n, rate, GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP));
  return GST_PAD_PROBE_OK;
}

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
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = stamp.pts_ns;
  GST_BUFFER_DURATION(buffer) = stamp.duration_ns;
  GST_BUFFER_OFFSET(buffer) = stamp.offset;
  GST_BUFFER_OFFSET_END(buffer) = stamp.offset_end;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::uint64_t start_offset(Instant start, Instant epoch) {
  if (start <= epoch) return 0;
  const double seconds = std::chrono::duration<double>(start - epoch).count();
  const double frames = std::round(seconds * static_cast<double>(FRAME_RATE));
  if (!(frames < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

void count_buffer(Progress& progress, Instant now, std::uint64_t n, std::uint64_t rate, bool gap) {
  if (rate == 0) rate = FRAME_RATE;
  progress.last = now;
  progress.position = static_cast<double>(progress.samples) / static_cast<double>(rate);
  progress.samples = mm::saturating_add(progress.samples, n);
  if (gap) {
    const std::uint64_t d = mm::saturating_mul(n, 1'000'000'000ULL) / rate;
    if (progress.run_ns == 0) progress.gap_count = mm::saturating_add(progress.gap_count, 1);
    progress.run_ns = mm::saturating_add(progress.run_ns, d);
    progress.lost_ns = mm::saturating_add(progress.lost_ns, d);
    progress.longest_gap_ns = std::max(progress.longest_gap_ns, progress.run_ns);
  } else {
    progress.run_ns = 0;
  }
}

FrameStamp stamp_frames(Progress& progress, std::uint64_t n) {
  const std::uint64_t before = progress.frames;
  progress.frames += n;
  return FrameStamp{before * 1'000'000'000ULL / FRAME_RATE, n * 1'000'000'000ULL / FRAME_RATE, before, progress.frames};
}

bool check_silence(const std::vector<Observed>& tracks, std::vector<std::uint8_t>& flags, std::uint64_t& warnings,
                   Instant now, std::optional<Instant> last_pause, bool stopping) {
  flags.resize(tracks.size(), 0);
  std::optional<Instant> earliest;
  for (const auto& track : tracks)
    if (track.first && (!earliest || *track.first < *earliest)) earliest = track.first;
  bool result = earliest.has_value();
  auto flag = [&](std::size_t index, std::uint8_t bit) {
    if (!(flags[index] & bit)) {
      flags[index] |= bit;
      warnings = mm::saturating_add(warnings, 1);
    }
  };
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    std::optional<Instant> reference = tracks[i].last ? tracks[i].last : earliest;
    if (!reference) {
      result = false;
      if (stopping && !tracks[i].first) flag(i, FLAG_ABSENT);
      continue;
    }
    if (last_pause && *last_pause > *reference) reference = last_pause;
    const auto silence = now > *reference ? now - *reference : Clock::duration::zero();
    const bool exceeded = silence > SILENCE_LIMIT;
    if (!exceeded) result = false;
    if (exceeded) flag(i, tracks[i].first ? FLAG_STALLED : FLAG_ABSENT);
    else if (stopping && !tracks[i].first) flag(i, FLAG_ABSENT);
  }
  return result;
}

std::optional<std::string> compose_first_warning(const std::optional<std::string>& stored,
                                                 const std::vector<std::uint8_t>& flags) {
  std::vector<std::string> parts;
  if (stored) parts.push_back(*stored);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const char* name = i == 0 ? "microphone" : "system";
    if (flags[i] & FLAG_ABSENT) parts.push_back(fmt::format("native_capture_track: {} absent", name));
    if (flags[i] & FLAG_STALLED) parts.push_back(fmt::format("native_capture_track: {} stalled", name));
  }
  if (parts.empty()) return std::nullopt;
  std::string joined = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) joined += "; " + parts[i];
  return joined;
}

std::optional<double> delivery_rate(const Progress& progress) {
  if (!progress.first || !progress.last) return std::nullopt;
  const double span = std::chrono::duration<double>(*progress.last - *progress.first).count();
  if (!(span > 0.0)) return std::nullopt;
  return progress.position / span;
}

std::optional<double> relative_drift(const std::vector<Progress>& tracks) {
  if (tracks.size() != 2) return std::nullopt;
  auto microphone = delivery_rate(tracks[0]);
  auto system = delivery_rate(tracks[1]);
  if (!microphone || !system) return std::nullopt;
  return (*system / *microphone - 1.0) * 1'000'000.0;
}

std::string drift_line(std::optional<double> drift) {
  std::string value = "None";
  if (drift) {
    if (std::isnan(*drift)) value = "Some(NaN)";
    else if (std::isinf(*drift)) value = *drift > 0 ? "Some(inf)" : "Some(-inf)";
    else value = fmt::format("Some({})", worker::format_number(*drift));
  }
  return fmt::format("native_relative_drift_ppm={} (delivery observations; no correction)", value);
}

void attach_probes(GstElement* position, GstElement* output, std::shared_ptr<SharedProgress> progress,
                   std::shared_ptr<Epoch> epoch, archive::Recorder recorder, GstBus* bus, std::size_t track) {
  auto* position_context = new ProbeContext{progress, std::move(epoch), std::move(recorder),
                                            mm::Ref<GstBus>(GST_BUS(gst_object_ref(bus))), track};
  g_autoptr(GstPad) src = gst_element_get_static_pad(position, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, position_probe, position_context,
                    [](gpointer data) { delete static_cast<ProbeContext*>(data); });
  auto* frame_context = new ProbeContext{std::move(progress), nullptr, {}, nullptr, track};
  g_autoptr(GstPad) sink = gst_element_get_static_pad(output, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, frame_probe, frame_context,
                    [](gpointer data) { delete static_cast<ProbeContext*>(data); });
}

}  // namespace pipeline
