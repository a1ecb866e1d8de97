/*
 * Carries out a close of the main window: the handler picks hiding or quitting and passes the
 * choice to execute.
 */
#include "tray/close_behavior.hpp"

#include "base/console.hpp"
#include "tray/tray_host.hpp"

namespace close_behavior {

std::atomic<bool> tray_available{false};

namespace {
constexpr const char* MAIN_WINDOW = "main";
}  // namespace

void execute(const shell::AppHandle& app, const std::string& window, bool quit) {
  if (quit) {
    console::out("📴 Exit requested");
    app.request_exit(0);
    return;
  }
  console::out("📴 Close requested: minimizing to tray");
  if (!app.hide_window(window)) console::err("⚠️  Failed to hide window: window {} not found", window);
  app.emit("desktop-window-hidden", nullptr);
}

void install_close_handler(shell::AppHandle& app) {
  // The lambda holds its own copy of app, so it does not depend on the caller's reference.
  app.on_window_event(MAIN_WINDOW, [app](shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    // A host that has gone since (the panel quit) shows nothing: quit rather than hide.
    if (tray_available.load() && tray::tray_shown()) {
      // Without this the close would go ahead and leave no window to bring back from the tray.
      event.prevent_close = true;
      execute(app, event.window, false);
    } else {
      execute(app, event.window, true);
    }
  });
}

}  // namespace close_behavior
