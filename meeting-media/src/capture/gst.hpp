// Small GStreamer steps shared by the capture graphs, the live preview, the sources and the
// runtime check.
#pragma once

#include <gst/gst.h>

#include <string>

#include "base/error.hpp"

namespace pipeline {

// Initialises GStreamer (again is harmless); a failure carries the framework's message.
mm::Result<void> init_media();

// Caps of signed 16-bit little-endian interleaved mono audio at `rate` (a new reference).
GstCaps* mono_caps(int rate);

// Parses a launch description into a pipeline (a new reference), or the parse error /
// `not_pipeline` when the result is something else.
mm::Result<GstElement*> parse_graph(const std::string& description, const char* not_pipeline);

}  // namespace pipeline
