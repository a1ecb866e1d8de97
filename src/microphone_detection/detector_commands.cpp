// Body of the page command `get_meeting_call_detection_snapshot`: a copy of the state.
#include "microphone_detection/detector_commands.hpp"
#include "microphone_detection/detector.hpp"

namespace microphone_detection::bind {

using commands::Answer;
using commands::fail;

Outcome get_meeting_call_detection_snapshot(const Context&, const Args&) {
  return microphone_detection::to_json(microphone_detection::get_meeting_call_detection_snapshot());
}

}  // namespace microphone_detection::bind
