// The terminal record `terminal.json`: the recording's final state, written into the archive
// folder once capture has finished, durably and never replacing one already there.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "protocol.hpp"

namespace worker {

mm::Result<void> write_terminal(const std::filesystem::path& archive_dir, const State& state);

}  // namespace worker
