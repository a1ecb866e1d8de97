// Opening paths and URLs as the page names them, through the shell's opener (the default
// application of the file's type or of the URL's scheme); a text GIO would cut short is
// refused. Main thread only: the URL's launch completes on the main loop.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace files::default_handler {

// Launches the default handler of the file or folder at `path` (relative to the current
// folder) and waits for the launch to succeed or fail; the failure is GIO's message.
std::expected<void, std::string> open_path(std::string_view path);

// Starts launching the default handler of `uri` and returns at once; how the launch ends is
// only logged. A failure is returned only when the launch cannot be started at all.
std::expected<void, std::string> open_uri_detached(std::string_view uri);

}  // namespace files::default_handler
