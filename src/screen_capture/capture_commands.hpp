// Page command bodies of the screen capture commands, as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace screen_capture::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome capture_screen(const Context&, const Args&);
Outcome screen_capture_capabilities(const Context&, const Args&);
// The cancel has no work of its own and answers null.
Outcome cancel_screen_capture(const Context&, const Args&);

}  // namespace screen_capture::bind
