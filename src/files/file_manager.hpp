// Revealing a file in the desktop's file manager: org.freedesktop.FileManager1.ShowItems on
// the session bus, and when no file manager answers that, the item's parent folder opened with
// its default handler. Everything happens on the main loop after the call has returned, with
// a bound on the bus call, so a stalled or missing file manager never holds the main thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace files::file_manager {

// Starts revealing `path` (relative to the current folder) and returns at once. A failure is
// returned only when the request cannot be made at all (a NUL byte in the path).
std::expected<void, std::string> reveal(std::string_view path);

}  // namespace files::file_manager
