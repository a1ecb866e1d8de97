// Web-view windows: creation, page calls, events to pages, downloads.
#pragma once

#include <expected>
#include <string>

#include "core.hpp"

namespace shell::detail {

// Prepares the shared web context: the web-process extension that carries page calls and the
// download signals. Call once, after GTK is initialised.
std::expected<void, std::string> init_web_context(Core& core);

// The folder holding the web-process extension, found next to the executable.
std::string find_web_extension_dir();

}  // namespace shell::detail
