// The start-up stage lines "native_startup_stage {name}" on standard error, by which the
// owner (and a test) follows how far a `--record` start got.
#pragma once

#include <string_view>

namespace startup {

// Stage names, in the usual order of a `--record` start.
namespace stages {
inline constexpr std::string_view WORKER_STARTED = "worker_started";
inline constexpr std::string_view ARCHIVE_CREATED = "archive_created";
inline constexpr std::string_view GST_INIT_DONE = "gst_init_done";
inline constexpr std::string_view FACTORIES_BUILT = "factories_built";
inline constexpr std::string_view GRAPH_BUILT = "graph_built";
inline constexpr std::string_view MICROPHONE_PLAYING = "microphone_playing";
inline constexpr std::string_view DEVICES_ACTIVATED = "devices_activated";
inline constexpr std::string_view PIPELINE_PLAYING = "pipeline_playing";
inline constexpr std::string_view MICROPHONE_FIRST_BUFFER = "microphone_first_buffer";
inline constexpr std::string_view SYSTEM_FIRST_BUFFER = "system_first_buffer";
inline constexpr std::string_view FIRST_FRAMES = "first_frames";
}  // namespace stages

// Writes the stage's line through the console.
void stage(std::string_view name);

}  // namespace startup
