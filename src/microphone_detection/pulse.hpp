// The audio-input users as PulseAudio (or PipeWire's PulseAudio server) reports them: each
// uncorked source-output, with its source's name and its client's process properties. One
// connection is kept and reused; it is made without autospawn, so a missing server is an
// error and is never started by us. Every wait on the server is bounded. Detector thread only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "microphone_detection/matching.hpp"

namespace microphone_detection::pulse {

// The users as of the server's last announced change. The same list, the same object, comes back
// for as long as the server announces nothing that changes it, so a caller can tell an unchanged
// picture by its address and reuse what it made of it.
using Uses = std::shared_ptr<const std::vector<RawMicrophoneUse>>;
std::expected<Uses, std::string> enumerate();

}  // namespace microphone_detection::pulse
