// The program's last word when its X display connection fails: GDK ends the process from
// Xlib's I/O error path at once, without returning to the main loop, so nothing the program runs
// at exit would run. One hook runs first, once, on the thread that met the error; then GDK's own
// handler reports the failure and ends the process.
//
// Which hook depends on whether the display is really gone (a logout, a crashed X server) or
// still answers a new connection (the server closed this program's connection alone, as xkill
// does): only the first is a lost display.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include "shell/internal/core.hpp"
#include "shell/x11_connection.hpp"

namespace shell::detail {
namespace {

// How long a display that is still there takes to answer a new connection, at most.
constexpr auto DISPLAY_ANSWER_WAIT = std::chrono::seconds(3);

// Written once on the main thread before the handler is installed; read only by the handler.
DisplayFailureHooks* HOOKS = nullptr;
XIOErrorHandler GDK_IO_ERROR_HANDLER = nullptr;
std::atomic<bool> HOOK_RAN{false};

int on_io_error(Display* display) {
  if (HOOKS != nullptr && !HOOK_RAN.exchange(true)) {
    // A frozen X server does not answer either: it is as good as gone.
    const bool gone = !x11::Connection::open(DISPLAY_ANSWER_WAIT).has_value();
    const auto& hook = gone ? HOOKS->lost : HOOKS->connection_broken;
    try {
      if (hook) hook();
    } catch (...) {
      std::fputs("the display failure hook failed\n", stderr);
    }
  }
  if (GDK_IO_ERROR_HANDLER != nullptr) GDK_IO_ERROR_HANDLER(display);
  // Xlib would end the process when the handler returns; say how.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void install_display_failure_hooks(DisplayFailureHooks hooks) {
  if (!hooks.lost && !hooks.connection_broken) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  HOOKS = new DisplayFailureHooks(std::move(hooks));  // lives as long as the process
  GDK_IO_ERROR_HANDLER = XSetIOErrorHandler(on_io_error);
}

}  // namespace shell::detail
