// The media registry pre-warm: some 10 s after start, when no registry file exists for the
// packaged runtime and no recording runs, the helper's `--check-runtime` builds the registry in
// the background, so the first recording does not pay for it. The outcome is printed as
// "[MeetingMedia] Registry pre-warm {summary}" and leaves a note for start-up failure reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <functional>
#include <variant>

#include "meeting_audio_commands/startup_and_exit.hpp"
#include "shell/app.hpp"

namespace meeting_audio_commands {

struct PrewarmOutcome {
  struct RegistryExists {};
  struct RuntimeUnavailable {
    std::string error;
  };
  struct RecordingActive {};
  struct Built {
    std::chrono::nanoseconds elapsed;
  };
  struct Failed {
    std::chrono::nanoseconds elapsed;
    std::string error;
  };
  std::variant<RegistryExists, RuntimeUnavailable, RecordingActive, Built, Failed> value;

  // The line's text; an error text from outside (the helper's standard error) comes with its
  // control characters escaped, as the program's other console lines show outside text.
  std::string summary() const;
  // The note a start-up failure report carries afterwards; none: the previous note stays.
  std::optional<std::string> note() const;
  bool failed() const { return std::holds_alternative<Failed>(value); }
};

// One pre-warm, blocking for up to the 120 s budget of the check run.
PrewarmOutcome prewarm_registry(const shell::AppHandle& app);

// Records the end of a pre-warm: the running flag goes down, the outcome's note (if any) stays.
void finish_prewarm(const PrewarmOutcome& outcome);

namespace detail {
// The pre-warm thread around `prewarm` (wait, run, record, report).
void spawn_registry_prewarm(std::move_only_function<PrewarmOutcome()> prewarm);
}  // namespace detail

}  // namespace meeting_audio_commands
