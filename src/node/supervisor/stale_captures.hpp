// What the first start clears away before it begins: whatever still listens on port 3415, and
// the standard-error captures (<data folder>/logs/node_stderr_{pid}_{seq}.log) of processes
// that no longer run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace node {

// Frees the port and deletes stale standard-error captures of processes that no longer run.
void cleanup_before_start(const shell::AppHandle& app);

// Whether a file name is a standard-error capture of some process, and whose.
std::optional<std::uint32_t> capture_file_pid(std::string_view name);

}  // namespace node
