// The shell bridge script, built into the program from resources/shell_bridge.js.
#pragma once

#include <string_view>

namespace shell_bridge {

// The script's UTF-8 text, injected unchanged at document start into every frame of the main
// window.
std::string_view script();

}  // namespace shell_bridge
