// What closing the main window does: hide it to the tray while a tray host shows our icon,
// otherwise quit through the quit handshake (a window is never hidden into nothing). Hosts come
// and go (a panel that starts late or restarts): the choice follows what shows the icon at the
// moment of the close.
#pragma once

#include <atomic>
#include <string>

#include "shell/app.hpp"

namespace close_behavior {

// Set once a tray host has taken the tray icon (at start or later); never cleared. The close
// handler also asks whether a host shows the icon now.
extern std::atomic<bool> tray_available;

// quit: print "📴 Exit requested" and ask to exit with 0; otherwise print the minimizing line,
// hide `window` and emit `desktop-window-hidden`.
void execute(const shell::AppHandle& app, const std::string& window, bool quit);

// The main window's close handler: installed as a window-event listener on "main".
void install_close_handler(shell::AppHandle& app);

}  // namespace close_behavior
