// The failure texts of a server start: the summary of every runtime tried, the start-up error
// built from a failure and the child's captured standard error, and the crash text of a child
// that ended during start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace node {

// The final failure text for an attempt list ("Tried: ...").
std::string all_candidates_failed_text(const std::vector<std::string>& attempts);

// The start-up error for a failed start: the failure, the first five lines of the captured
// standard error and the exit code when there are any.
std::string compose_start_failure(std::string failure, const std::optional<std::string>& captured,
                                  std::optional<int> exit_code);

// The failure of a try whose child was stopped before it answered; it ends the whole start.
std::string stopped_during_start_text(std::string_view source);
// Whether a failure text is that one.
bool is_stopped_during_start(std::string_view failure);

// The crash text of a child that exited during start-up.
std::string startup_crash_text(std::string_view source, std::optional<int> exit_code,
                               std::string_view captured);

}  // namespace node
