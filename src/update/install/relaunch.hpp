// What the restart commands do: ask for a relaunch after exit and ask the window shell to exit.
// The relaunch itself happens on the way out, once the event loop has ended.
#pragma once

#include <atomic>

namespace shell {
class AppHandle;
}

namespace update {

// Start the application again after exit: set by the restart commands, taken by the program's
// way out once the event loop has ended.
extern std::atomic<bool> relaunch_on_exit;

// Prints "🔄 Relaunch requested", sets relaunch_on_exit and asks the application to
// exit with status 0 (through the quit handshake). Never fails.
void request_relaunch(const shell::AppHandle& app);

}  // namespace update
