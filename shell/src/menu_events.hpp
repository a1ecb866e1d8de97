// Menu events inside the shell: every menu of the program (menu bar, tray menu, page-built
// menus) hands the id of a chosen custom item to `dispatch_menu_event`, which calls the
// program's menu-event handlers. Main thread only.
#pragma once

#include <string>

#include "shell/internal/core.hpp"

namespace shell::detail {

void dispatch_menu_event(Core& core, const std::string& id);

}  // namespace shell::detail
