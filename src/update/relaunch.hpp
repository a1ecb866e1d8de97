// What the restart commands do: ask for a relaunch after exit and ask the window shell to exit.
// The relaunch itself happens on the way out, once the event loop has ended.
#pragma once

namespace shell {
class AppHandle;
}

namespace update {

// Prints "🔄 Relaunch requested", sets lifecycle::relaunch_on_exit and asks the application to
// exit with status 0 (through the quit handshake). Never fails.
void request_relaunch(const shell::AppHandle& app);

}  // namespace update
