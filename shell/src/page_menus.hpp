// The page-side menu operations (shell/menu.hpp), answered by the shell itself. Main thread.
#pragma once

#include "core.hpp"

namespace shell::detail {

// Answers the call and returns true when it names a page-side menu operation.
bool run_page_menu_operation(Core& core, Invocation& call);

}  // namespace shell::detail
