// The seven meeting recording commands as the command table calls them. Start, stop and poll
// reject with the recording error object (keys sorted); finalize, discard, list and
// acknowledge with one error text. None runs inside a guard scope of the dispatcher: a body
// that fails instead of returning is answered here, start and stop with the internal error
// object built from the failed task's description.
#pragma once

#include "commands/table.hpp"

namespace meeting_audio_commands::bind {

commands::Outcome start_native_meeting_recording(const commands::Context&, const commands::Args&);
commands::Outcome stop_native_meeting_recording(const commands::Context&, const commands::Args&);
commands::Outcome poll_native_meeting_recording(const commands::Context&, const commands::Args&);
commands::Outcome finalize_native_meeting_recording(const commands::Context&, const commands::Args&);
commands::Outcome discard_native_meeting_recording(const commands::Context&, const commands::Args&);
commands::Outcome list_native_meeting_recordings(const commands::Context&, const commands::Args&);
commands::Outcome acknowledge_native_meeting_recording(const commands::Context&, const commands::Args&);

}  // namespace meeting_audio_commands::bind
