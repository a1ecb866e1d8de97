// The audio-input users as PulseAudio (or PipeWire's PulseAudio server) reports them: each
// uncorked source-output, with its source's name and its client's process properties. One
// connection is kept and reused; it is made without autospawn, so a missing server is an
// error and is never started by us. Every wait on the server is bounded. Detector thread only.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "microphone_detection/matching.hpp"

namespace microphone_detection::pulse {

std::expected<std::vector<RawMicrophoneUse>, std::string> enumerate();

}  // namespace microphone_detection::pulse
