// The registry pre-warm's shared state (`PREWARM`): whether its `--check-runtime` run is going
// on, and the last note it left for start-up failure reports. A plain lock held only to copy or
// set the two values; every user takes the data as it is, also after a failed holder. When both
// are held, the active-recording slot is locked first.
#pragma once

#include <optional>
#include <string>

namespace meeting_audio_commands {

struct PrewarmState {
  bool running = false;
  std::optional<std::string> last_note;
};

PrewarmState prewarm_state();
void set_prewarm_running(bool running);
// Ends a pre-warm: the flag goes down; a note, when given, replaces the last one.
void finish_prewarm_state(std::optional<std::string> note);

}  // namespace meeting_audio_commands
