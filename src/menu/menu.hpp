// The program's menu bar (application, Edit, Window and Help menus above the main window) and
// its application-wide menu-event handler, which every menu of the program reaches: the menu
// bar's custom items, the tray menu (whose ids it leaves alone) and menus that pages build.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace menu {

// The documentation site that Help > Documentation opens.
inline constexpr const char* DOCUMENTATION_URL = "https://tovrane.com/docs";

// The four menus, left to right.
std::vector<shell::menu::Submenu> native_menus();

// Builds the menu bar on the main window, then registers the menu-event handler (not when the
// bar could not be set). Main thread.
std::expected<void, std::string> build_native_menu(shell::AppHandle& app);

// The handler: "app-quit", "help-docs", "dev-reload" and "about-tovrane"; other ids do nothing.
void handle_menu_event(shell::AppHandle& app, const std::string& id);

}  // namespace menu
