// Body of the page command `get_meeting_call_detection_snapshot`: a copy of the state.
#include "commands/bindings.hpp"
#include "microphone_detection/detector.hpp"

namespace commands::bind {

Outcome get_meeting_call_detection_snapshot(const Context&, const Args&) {
  return microphone_detection::to_json(microphone_detection::get_meeting_call_detection_snapshot());
}

}  // namespace commands::bind
