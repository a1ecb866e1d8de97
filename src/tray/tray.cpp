/*
 * Builds the status icon with its menu and connects it to the main window. build_tray hands the
 * callbacks to the shell's tray: menu and icon events show the window, ask for exit or emit an
 * event, while host events set close_behavior::tray_available. It also fills PREVENT_SLEEP_ITEM,
 * through which tray_shown and update_prevent_sleep_item reach the tray under one mutex. Until the
 * cell is filled, the first returns false and the second does nothing.
 */
#include "tray/tray.hpp"

#include <memory>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "tray/close_behavior.hpp"
#include "tray/tray_host.hpp"
#include "common/try.hpp"

namespace tray {

PreventSleepCell PREVENT_SLEEP_ITEM;

namespace {

constexpr const char* MAIN_WINDOW = "main";
constexpr const char* SHOW_ID = "tray-show";
constexpr const char* PREVENT_SLEEP_ID = "tray-prevent-sleep";
constexpr const char* QUIT_ID = "tray-quit";

std::atomic<bool> built{false};
std::optional<shell::tray::Tray> TRAY;  // main thread: set once by build_tray

// A click on the prevent-sleep item only emits an event; its text changes when
// update_prevent_sleep_item is called. Unknown ids are ignored.
void on_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == SHOW_ID) {
    show_main_window(app);
  } else if (id == QUIT_ID) {
    console::out("📴 Exit requested");
    app.request_exit(0);
  } else if (id == PREVENT_SLEEP_ID) {
    app.emit("prevent-sleep-tray-clicked", nullptr);
  }
}

void on_icon_event(shell::AppHandle& app, const shell::tray::IconEvent& event) {
  if (event.kind == shell::tray::IconEvent::Kind::Release && event.button == 1) show_main_window(app);
}

const char* backend_name(shell::tray::Backend backend) {
  return backend == shell::tray::Backend::StatusNotifier ? "StatusNotifierItem" : "XEmbed";
}

// The first outcome. On an error the flag is left alone, and on_host_change can still set it when
// a host turns up later.
void on_ready(shell::AppHandle&, std::expected<shell::tray::Backend, std::string> outcome) {
  if (outcome) {
    close_behavior::tray_available.store(true);
    logging::get("tray")->info("[tray] icon shown by a {} host", backend_name(*outcome));
    return;
  }
  warn_no_tray(outcome.error());
}

// Hosts that come later (a panel that starts after the program) or go (a panel that quits or
// restarts): closing the main window hides it only while a host shows the icon. A window hidden
// to the tray when the last host goes would be out of reach (no icon to click): it comes back.
void on_host_change(shell::AppHandle& app, std::expected<shell::tray::Backend, std::string> outcome) {
  if (outcome) {
    close_behavior::tray_available.store(true);
    logging::get("tray")->info("[tray] icon shown by a {} host", backend_name(*outcome));
    return;
  }
  // The flag stays set here; the close handler quits because it also asks tray_shown at the time
  // of the close.
  logging::get("tray")->warn(
      "[tray] no tray host shows the icon any longer ({}); window close exits the app until one does",
      outcome.error());
  // An unknown visibility counts as visible, so nothing is shown in that case.
  if (!app.window_visible(MAIN_WINDOW).value_or(true)) show_main_window(app);
}

}  // namespace

void warn_no_tray(const std::string& error) {
  console::err(
      "⚠️  Warning: Failed to build system tray: {}. Window close will exit the app instead of minimizing.",
      error);
}

bool PreventSleepCell::set(PreventSleepItem value) {
  // Spares the allocation when the cell is already full; the exchange below is what decides
  // between two callers at once.
  if (item.load() != nullptr) return false;
  auto made = std::make_unique<panic_guard::Mutex<PreventSleepItem>>(std::move(value));
  panic_guard::Mutex<PreventSleepItem>* expected = nullptr;
  // The loser's unique_ptr still owns its mutex and frees it on return.
  if (!item.compare_exchange_strong(expected, made.get())) return false;
  (void)made.release();  // the cell holds it for the rest of the program
  return true;
}

// A label replaces the built-in text whatever the state is, even when the label is empty.
std::string prevent_sleep_text(bool active, const std::optional<std::string>& label) {
  if (label) return *label;
  return active ? "Prevent sleep: on — click to disable" : "Prevent sleep: off";
}

std::expected<void, std::string> build_tray(shell::AppHandle& app) {
  shell::tray::Options options;
  options.id = "main-tray";
  options.icon_png = app.context().default_window_icon_png;
  if (options.icon_png.empty()) return std::unexpected(std::string("asset not found: default window icon"));
  options.tooltip = "Tovrane";
  // The prevent-sleep item starts with the text and flag that update_prevent_sleep_item would give
  // it for an inactive state without a label.
  options.menu = {{SHOW_ID, "Show Tovrane", true},
                  {PREVENT_SLEEP_ID, prevent_sleep_text(false, std::nullopt), false},
                  {QUIT_ID, "Quit Tovrane", true}};
  options.menu_on_left_click = false;
  options.on_menu_event = on_menu_event;
  options.on_icon_event = on_icon_event;
  options.on_ready = on_ready;
  options.on_host_change = on_host_change;
  const auto tray = TRY(shell::tray::create(app, std::move(options)));
  // Filled only after create has succeeded, so a filled cell means that there is a tray.
  PREVENT_SLEEP_ITEM.set(PreventSleepItem{tray, PREVENT_SLEEP_ID});
  if (!TRAY) TRAY = tray;

  built.store(true);
  return {};
}

bool tray_shown() {
  auto* item = PREVENT_SLEEP_ITEM.get();
  if (item == nullptr) return false;
  return panic_guard::lock_recovered(*item, "prevent sleep tray item")->tray.hosted();
}

void show_main_window(const shell::AppHandle& app) {
  if (!app.window_exists(MAIN_WINDOW)) {
    console::err("⚠️  show_main_window: no 'main' window to restore");
    return;
  }
  // Read before the window is shown, since showing it changes the answer. A state that cannot be
  // read counts as not on screen, so the restored event is sent rather than missed.
  const bool was_on_screen =
      app.window_visible(MAIN_WINDOW).value_or(false) && !app.window_minimized(MAIN_WINDOW).value_or(true);
  if (!app.show_window(MAIN_WINDOW))
    console::err("⚠️  Failed to show main window: window main not found");
  // Tried even when showing failed; each failure is reported by itself.
  if (!app.focus_window(MAIN_WINDOW))
    console::err("⚠️  Failed to focus main window: window main not found");
  if (!was_on_screen) app.emit("desktop-window-restored", nullptr);
}

void update_prevent_sleep_item(const shell::AppHandle&, bool active,
                               const std::optional<std::string>& label) {
  auto* cell = PREVENT_SLEEP_ITEM.get();
  if (cell == nullptr) return;
  auto item = panic_guard::lock_recovered(*cell, "prevent sleep tray item");
  item->tray.set_item(item->id, prevent_sleep_text(active, label), active);
}

}  // namespace tray
