// Test support of the supervisor's tests: a packaged-runtime folder whose helper is the scripted
// stand-in (or the real one), and small readers.
#pragma once

#include <filesystem>
#include <string>

#include "meeting_audio_commands/media_launch.hpp"
#include "support/temp_dir.hpp"

namespace media_host_test {

namespace fs = std::filesystem;

using test_support::TempDir;

// A runtime folder in `root` laid out like the packaged one, whose helper is the stand-in.
fs::path fake_runtime(const fs::path& root);
// The packaged runtime folder of this build (the real helper).
fs::path real_runtime();

// The prepared command for the stand-in playing `scenario` (its registry in `root/cache`).
meeting_audio_commands::PreparedCommand fake_command(const fs::path& root, const std::string& scenario);

std::string read_file(const fs::path& path);
// Whether a process with this id still exists (and is not a zombie of ours).
bool process_running(int pid);

}  // namespace media_host_test
