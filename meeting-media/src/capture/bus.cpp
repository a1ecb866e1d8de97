// The capture buses, read on the control loop's turn: end of stream, errors, warnings, levels
// and closed fragments, which are then sealed into the archive.
#include <algorithm>
#include <cmath>

#include "base/try.hpp"
#include "capture/pipeline.hpp"

namespace pipeline {
namespace {

// Longest wait of one pump call. Requests, end of stream, errors, warnings and closed
// fragments end the wait at once (see `Wakeup`), so this only paces the turns that serve the
// preview and refresh levels and silence checks: every wake-up of a thread costs far more
// than the work of a turn, and the preview's queues hold 5 s, so 20 turns a second suffice.
constexpr auto MAX_PUMP_SLEEP = std::chrono::milliseconds(50);
// Closed fragments a track may have waiting to be sealed.
constexpr std::size_t MAX_CLOSED = 8;
// Bus messages handled per track and turn.
constexpr int MAX_MESSAGES = 128;

// The first rms value of a "level" message, as a plain list or a value array.
std::optional<double> first_rms(const GstStructure* structure) {
  const GValue* rms = gst_structure_get_value(structure, "rms");
  if (!rms) return std::nullopt;
  const GValue* first = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GType value_array = g_value_array_get_type();
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (GST_VALUE_HOLDS_LIST(rms)) {
    if (gst_value_list_get_size(rms) == 0) return std::nullopt;
    first = gst_value_list_get_value(rms, 0);
  } else if (GST_VALUE_HOLDS_ARRAY(rms)) {
    if (gst_value_array_get_size(rms) == 0) return std::nullopt;
    first = gst_value_array_get_value(rms, 0);
  } else if (G_VALUE_HOLDS(rms, value_array)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(rms));
    if (array && array->n_values > 0) first = g_value_array_get_nth(array, 0);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (!first || !G_VALUE_HOLDS_DOUBLE(first)) return std::nullopt;
  return g_value_get_double(first);
}

}  // namespace

std::optional<double> MediaPipeline::level_from_db(double db) {
  const double value = std::pow(10.0, db / 20.0);
  if (!std::isfinite(value)) return std::nullopt;
  return std::min(value, 1.0);
}

mm::Result<void> MediaPipeline::pump_track(std::size_t index) {
  Track& track = tracks_[index];
  g_autoptr(GstBus) bus = gst_element_get_bus(track.pipeline.get());
  if (!bus) return mm::fail("Missing capture bus");
  for (int i = 0; i < MAX_MESSAGES; ++i) {
    g_autoptr(GstMessage) message = gst_bus_pop(bus);
    if (!message) break;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
        track.eos = true;
        break;
      case GST_MESSAGE_ERROR:
        return mm::fail(capture_error(index, message).error());
      case GST_MESSAGE_WARNING: {
        g_autoptr(GError) error = nullptr;
        gst_message_parse_warning(message, &error, nullptr);
        warn(error ? error->message : "");
        break;
      }
      case GST_MESSAGE_ELEMENT: {
        const GstStructure* structure = gst_message_get_structure(message);
        if (!structure) break;
        if (gst_structure_has_name(structure, "level")) {
          if (auto db = first_rms(structure))
            if (auto level = level_from_db(*db); level && index < levels_.size()) levels_[index] = *level;
        } else if (gst_structure_has_name(structure, "splitmuxsink-fragment-closed")) {
          const gchar* location = gst_structure_get_string(structure, "location");
          if (!location) return mm::fail("Fragment-closed message has no text field location");
          // A file sink that takes its end of stream before the graph has reached playing
          // posts it again when it gets there, and the archive sink then closes the same
          // fragment a second time: that one was taken already.
          if (location == track.last_closed) break;
          const bool had_audio = track.progress->snapshot().samples > 0;
          if (track.closed.size() >= MAX_CLOSED) return mm::fail("Closed recording fragments remain busy");
          track.closed.push_back(ClosedFragment{location, had_audio});
          track.last_closed = location;
        }
        break;
      }
      default:
        break;
    }
  }
  return {};
}

mm::Result<bool> MediaPipeline::pump(std::chrono::nanoseconds wait) {
  for (std::size_t index = 0; index < tracks_.size(); ++index) TRY(pump_track(index));
  TRY(seal_pending_fragments());
  service_live();
  if (std::all_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.eos; })) return true;
  wakeup_->wait_for(std::min<std::chrono::nanoseconds>(wait, MAX_PUMP_SLEEP));
  return false;
}

mm::Result<void> MediaPipeline::seal_pending_fragments() {
  if (!archive_) return mm::fail("Missing archive owner");
  const auto started = Clock::now();
  for (auto& track : tracks_) {
    while (!track.closed.empty()) {
      const ClosedFragment& fragment = track.closed.front();
      TRY_CONTEXT(fragment.had_audio ? archive_->seal_fragment(fragment.location)
                                     : archive_->delete_fragment(fragment.location),
                  "Sealing closed recording fragment");
      track.closed.erase(track.closed.begin());
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  longest_fragment_seal_ms_ =
      std::max<std::uint64_t>(longest_fragment_seal_ms_, static_cast<std::uint64_t>(took));
  return {};
}

}  // namespace pipeline
