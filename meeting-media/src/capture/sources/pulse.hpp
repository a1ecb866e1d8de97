// PulseAudio look-ups behind the system-audio source: which source records what the
// default output plays (its monitor), and whether a named source still exists.
#pragma once

#include <string>

#include "base/error.hpp"

namespace sources::pulse {

// The monitor source of the server's current default sink, e.g. "speakers.monitor".
mm::Result<std::string> default_sink_monitor();

// Whether a source of that name exists right now. An unreachable server is an error.
mm::Result<bool> source_exists(const std::string& name);

}  // namespace sources::pulse
