// The recording mode (`--record`): capture into a new archive while answering the owner over
// the line protocol. The control loop runs on the main thread; a standard-input reader, a
// standard-output writer (channels.hpp) and a watchdog (watchdog.hpp) serve it.
#pragma once

#include <filesystem>

namespace worker {

// Records into the new archive folder `archive_dir`, with system audio when `system`.
// Returns the process exit status (0, 1, 70 or 71).
int run_record(const std::filesystem::path& archive_dir, bool system);

}  // namespace worker
