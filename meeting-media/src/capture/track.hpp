// One track's capture graph (0 microphone, 1 system audio): its launch description, the
// elements the recording holds on to, and how a failure of the graph reads.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/gobject_ref.hpp"
#include "capture/progress.hpp"

namespace pipeline {

// The launch description of a track's graph (the source is added and linked to `input`).
std::string launch_description(std::size_t track);

// A failure of a capture graph: the whole diagnostic and whether the device was not found.
struct CaptureError {
  std::string diagnostic;
  bool device_not_found = false;
  mm::Error error() const { return mm::Error(diagnostic); }
};
// The capture error for a bus error message of a track.
CaptureError capture_error(std::size_t track, GstMessage* message);
// The same from its parts (the element name, null for a message without a source).
CaptureError describe_capture_error(std::size_t track, const char* element, const GError* error,
                                    const char* debug);

// Why a track did not play: a capture error, or another failure.
struct PlayFailure {
  mm::Error error;
  std::optional<CaptureError> capture;
};

// A fragment the muxer has closed, waiting to be sealed (or deleted when it holds no audio).
struct ClosedFragment {
  std::string location;
  bool had_audio = false;
};

struct Track {
  mm::Graph pipeline;
  sys::Ref<GstAppSink> live;  // the graph's preview sink
  std::shared_ptr<SharedProgress> progress;
  std::vector<ClosedFragment> closed;
  std::string last_closed;  // the location of the fragment that closed last
  std::uint8_t warned = 0;
  bool eos = false;  // its sinks reached the end of stream, or it was closed before any audio

  std::expected<void, PlayFailure> play(std::size_t index);
};

// The failure of a state change that left no error message.
mm::Error state_change_error();

}  // namespace pipeline
