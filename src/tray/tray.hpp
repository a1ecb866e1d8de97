// The tray: the status-area icon with its menu, and the two operations other modules call on it.
// `show_main_window` brings the main window to the front from any thread (window requests are
// queued onto the main thread); `update_prevent_sleep_item` follows the sleep assertion in the
// tray's menu and does nothing while there is no tray.
#pragma once

#include <optional>
#include <string>

#include "shell/app.hpp"

namespace tray {

void show_main_window(const shell::AppHandle& app);

void update_prevent_sleep_item(const shell::AppHandle& app, bool active,
                               const std::optional<std::string>& label);

}  // namespace tray
