// Starting the meeting helper from its packaged media runtime: the runtime folder
// (`<resource folder>/resources/meeting-media`: `manifest.json`, `bin/`, `lib/gstreamer-1.0`)
// and the support folder (the application's cache folder) give the prepared helper command:
// the helper's path, an environment that points GStreamer at the packaged plug-ins, scanner and
// a registry file named by the manifest's `sourceHash`, and the runtime folder as working
// folder. Callers add the arguments and standard streams. Nothing is started here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/process.hpp"

namespace shell {
class AppHandle;
}

namespace meeting_audio_commands {

struct MediaDirs {
  std::filesystem::path runtime;  // the packaged runtime folder
  std::filesystem::path support;  // the application's cache folder
};

// A command ready to start (no arguments yet) and the registry file it uses.
struct PreparedCommand {
  process::SpawnOptions command;
  std::filesystem::path registry;
};

// The runtime and support folders of the running application.
std::expected<MediaDirs, std::string> media_dirs(const shell::AppHandle& app);
// The same from the resource folder and the cache folder as the window shell resolves them.
MediaDirs media_dirs_in(const std::filesystem::path& resource_dir, const std::filesystem::path& cache_dir);

// Reads the runtime's manifest, creates the support folder (0700) and prepares the command.
// Errors: "Packaged media runtime is unavailable: {}", the JSON parser's text, "Invalid media
// runtime manifest", or the folder creation's text.
std::expected<PreparedCommand, std::string> media_launch(const std::filesystem::path& runtime,
                                                         const std::filesystem::path& support);

// media_dirs then media_launch.
std::expected<PreparedCommand, std::string> media_command(const shell::AppHandle& app);

}  // namespace meeting_audio_commands
