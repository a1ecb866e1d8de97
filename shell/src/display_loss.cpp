// The program's last word when its X display goes away (a logout, a crashed X server): GDK
// ends the process from Xlib's I/O error path at once, without returning to the main loop, so
// nothing the program runs at exit would run. The hook runs first, once, on the thread that met
// the error; then GDK's own handler reports the loss and ends the process.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <utility>

#include "shell/internal/core.hpp"

namespace shell::detail {
namespace {

// Written once on the main thread before the handler is installed; read only by the handler.
std::function<void()>* DISPLAY_LOST_HOOK = nullptr;
XIOErrorHandler GDK_IO_ERROR_HANDLER = nullptr;
std::atomic<bool> HOOK_RAN{false};

int on_io_error(Display* display) {
  if (DISPLAY_LOST_HOOK != nullptr && !HOOK_RAN.exchange(true)) {
    try {
      (*DISPLAY_LOST_HOOK)();
    } catch (...) {
      std::fputs("the display-lost hook failed\n", stderr);
    }
  }
  if (GDK_IO_ERROR_HANDLER != nullptr) GDK_IO_ERROR_HANDLER(display);
  // Xlib would end the process when the handler returns; say how.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void install_display_lost_hook(std::function<void()> hook) {
  if (!hook) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  DISPLAY_LOST_HOOK = new std::function<void()>(std::move(hook));  // lives as long as the process
  GDK_IO_ERROR_HANDLER = XSetIOErrorHandler(on_io_error);
}

}  // namespace shell::detail
