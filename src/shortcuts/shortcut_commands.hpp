// Page command bodies of the keyboard shortcut commands, as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace shortcuts::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome register_voice_input_shortcut(const Context&, const Args&);
Outcome unregister_voice_input_shortcut(const Context&, const Args&);
Outcome test_global_shortcut(const Context&, const Args&);
Outcome register_screen_capture_shortcut(const Context&, const Args&);
Outcome unregister_screen_capture_shortcut(const Context&, const Args&);

}  // namespace shortcuts::bind
