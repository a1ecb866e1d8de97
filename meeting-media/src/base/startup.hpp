#pragma once
// The helper's diagnostic channel: every line it writes on standard error goes through
// `startup::diagnostic`, one whole line at a time, from any thread.
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace startup {

// Writes `line` and one newline to standard error in one piece, holding the process's
// standard-error lock so lines from different threads never interleave. A failed write
// (standard error closed, a broken pipe) is ignored.
void diagnostic(std::string_view line);

template <class... Args>
void diagnostic(fmt::format_string<Args...> format, Args&&... args) {
  diagnostic(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// "native_startup_stage {name}".
void stage(std::string_view name);

// Stage names, in the usual order of a `--record` start.
namespace stages {
inline constexpr std::string_view worker_started = "worker_started";
inline constexpr std::string_view archive_created = "archive_created";
inline constexpr std::string_view gst_init_done = "gst_init_done";
inline constexpr std::string_view factories_built = "factories_built";
inline constexpr std::string_view graph_built = "graph_built";
inline constexpr std::string_view microphone_playing = "microphone_playing";
inline constexpr std::string_view devices_activated = "devices_activated";
inline constexpr std::string_view pipeline_playing = "pipeline_playing";
inline constexpr std::string_view microphone_first_buffer = "microphone_first_buffer";
inline constexpr std::string_view system_first_buffer = "system_first_buffer";
inline constexpr std::string_view first_frames = "first_frames";
}  // namespace stages

// The failure line "Meeting media worker: {message}: {cause}: ..." written through
// `diagnostic`. Returns the exit status of a failed mode, 1.
int report_failure(const mm::Error& error);

}  // namespace startup
