// The probes behind the permission list: each answers whether the thing a permission guards
// works on this machine. All block for a bounded time; call them off the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace permissions::probes {

// What the PulseAudio server offers. Never spawns a server.
struct PulseFindings {
  bool capture_source = false;   // a source that is not the monitor of a sink
  bool default_monitor = false;  // the default sink has a monitor source
};
std::expected<PulseFindings, std::string> pulse(
    std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

// The root window of the X11 display can be read (a 1x1 image of it).
std::expected<bool, std::string> x11_root_readable();
// The keyboard state can be read from the X11 display.
std::expected<bool, std::string> x11_keyboard_readable();

// A notification server owns org.freedesktop.Notifications on the session bus.
std::expected<bool, std::string> notification_server(
    std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

// The program runs without file confinement (no Flatpak or Snap sandbox).
bool unconfined();

}  // namespace permissions::probes
