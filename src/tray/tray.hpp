// The tray: the status-area icon with its three-item menu, and the two operations other modules
// call on it. `show_main_window` brings the main window to the front from any thread (window
// requests are queued onto the main thread); `update_prevent_sleep_item` follows the sleep
// assertion in the tray's menu and does nothing while there is no tray.
#pragma once

#include <expected>
#include <atomic>
#include <optional>
#include <string>

#include "base/poison_mutex.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace tray {

// The tray's prevent-sleep menu item: the tray that holds it and the item's id.
struct PreventSleepItem {
  shell::tray::Tray tray;
  std::string id;
};
// Set once, when the tray is built (a later build keeps the first item); empty means there is
// no tray. The item lives for the rest of the program.
struct PreventSleepCell {
  std::atomic<panic_guard::Mutex<PreventSleepItem>*> item{nullptr};
  // Fills the cell when it is empty; false when it was already filled.
  bool set(PreventSleepItem value);
  panic_guard::Mutex<PreventSleepItem>* get() const { return item.load(); }
};
extern PreventSleepCell PREVENT_SLEEP_ITEM;

// Builds the tray icon and its menu. The icon shows once a tray host takes it; only then does
// closing the main window hide it instead of quitting (close_behavior::tray_available). When no
// host takes it, a warning says that closing the window quits. When the last host goes while
// the main window is hidden, the window is shown again. Main thread.
std::expected<void, std::string> build_tray(shell::AppHandle& app);
// The warning that there is no tray, so closing the main window quits: for a build that failed
// at once and for one that no host took.
void warn_no_tray(const std::string& error);

void show_main_window(const shell::AppHandle& app);

void update_prevent_sleep_item(const shell::AppHandle& app, bool active,
                               const std::optional<std::string>& label);

// The prevent-sleep item's text for a state and an optional label.
std::string prevent_sleep_text(bool active, const std::optional<std::string>& label);

}  // namespace tray
