#include "meeting_audio_commands/prewarm_state.hpp"

#include <mutex>

namespace meeting_audio_commands {

namespace {

// A std::mutex is never poisoned: whoever takes it sees the values as the last holder left
// them, which is what every user of this state wants.
std::mutex PREWARM_MUTEX;
PrewarmState PREWARM;

}  // namespace

PrewarmState prewarm_state() {
  std::lock_guard lock(PREWARM_MUTEX);
  return PREWARM;
}

void set_prewarm_running(bool running) {
  std::lock_guard lock(PREWARM_MUTEX);
  PREWARM.running = running;
}

void finish_prewarm_state(std::optional<std::string> note) {
  std::lock_guard lock(PREWARM_MUTEX);
  PREWARM.running = false;
  if (note) PREWARM.last_note = std::move(note);
}

}  // namespace meeting_audio_commands
