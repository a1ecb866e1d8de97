/*
 * Writes the text of a track's graph and turns a failure to start it into an error. play() asks
 * for the playing state and, if that is refused, takes the error message from the bus;
 * capture_error() unpacks it and describe_capture_error() makes the text and the not-found flag.
 * Without a message, a general state-change error is returned.
 */
#include "capture/track.hpp"

#include <fmt/format.h>

namespace pipeline {
namespace {

// audioconvert's input-channels-reorder properties do not exist in GStreamer 1.22; its
// default down-mix to one channel averages the channels instead.
constexpr const char* DESCRIPTION_HEAD =
    "audioconvert name=input ! audio/x-raw,format=S16LE,channels=1 ! audiorate skip-to-first=true "
    "tolerance=1000000 ! identity name=position ! audioresample ! "
    "audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
    "level name=level interval=100000000 ";
constexpr const char* DESCRIPTION_DSP =
    "! webrtcdsp echo-cancel=false noise-suppression=true gain-control=true";
// The tee feeds two branches. The archive queue holds up to 2 s and blocks when full, while the
// live queue drops its oldest buffers at 500, so a slow preview reader does not hold up the
// archive. A queue limit of zero is switched off.
constexpr const char* DESCRIPTION_TAIL =
    " ! tee name=output output. ! queue max-size-time=2000000000 max-size-bytes=0 max-size-buffers=0 ! "
    "archive.audio_0 splitmuxsink name=archive muxer=wavenc async-finalize=false max-size-time=2000000000 "
    "muxer-pad-map=\"x-pad-map,audio_0=(string)sink\" output. ! queue leaky=downstream max-size-buffers=500 "
    "max-size-time=0 max-size-bytes=0 ! appsink name=live sync=false async=false max-buffers=500 drop=true "
    "wait-on-eos=false";

// A run of whitespace is only remembered and becomes one space before the next visible character,
// so both ends are trimmed: "  a   b  " gives "a b".
std::string collapse_whitespace(const char* text) {
  std::string out;
  bool space = false;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += *p;
    }
  }
  return out;
}

}  // namespace

std::string launch_description(std::size_t track) {
  return std::string(DESCRIPTION_HEAD) + (track == 0 ? DESCRIPTION_DSP : "") + DESCRIPTION_TAIL;
}

mm::Error state_change_error() {
  return mm::Error("Element failed to change its state");
}

CaptureError describe_capture_error(std::size_t track, const char* element, const GError* error,
                                    const char* debug) {
  std::string detail;
  if (debug) {
    auto collapsed = collapse_whitespace(debug);
    if (!collapsed.empty()) detail = "; " + collapsed;
  }
  CaptureError out;
  out.diagnostic = fmt::format("Capture pipeline failed on track {} at {}: {}{}", track,
                               element ? element : "unknown element", error ? error->message : "", detail);
  // Codes are numbered within their domain, so the code alone could match an unrelated error.
  out.device_not_found =
      error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND;
  return out;
}

CaptureError capture_error(std::size_t track, GstMessage* message) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  const char* element = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
  return describe_capture_error(track, element, error, debug);
}

std::expected<void, PlayFailure> Track::play(std::size_t index) {
  // An asynchronous change counts as success here, and an error that comes later is left to
  // whoever reads the bus.
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return {};
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline.get());
  if (!bus) return std::unexpected(PlayFailure{mm::Error("Missing capture bus"), std::nullopt});
  // Does not wait, and discards the messages that stand before the error.
  g_autoptr(GstMessage) message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (!message) return std::unexpected(PlayFailure{state_change_error(), std::nullopt});
  CaptureError capture = capture_error(index, message);
  return std::unexpected(PlayFailure{capture.error(), capture});
}

}  // namespace pipeline
