// Page command bodies of the screen capture commands, as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace commands::bind {

Outcome capture_screen(const Context&, const Args&);
Outcome screen_capture_capabilities(const Context&, const Args&);

}  // namespace commands::bind
