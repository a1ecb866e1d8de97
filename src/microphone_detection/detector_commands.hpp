// Body of the page command `get_meeting_call_detection_snapshot` as the command table calls it.
#pragma once

#include "commands/table.hpp"

namespace microphone_detection::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome get_meeting_call_detection_snapshot(const Context&, const Args&);

}  // namespace microphone_detection::bind
