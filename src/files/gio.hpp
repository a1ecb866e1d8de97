// Opening paths and URLs with the desktop's handlers through GIO (the default application of
// the file's type or of the URL's scheme). No shell and no tool sees the text. GIO starts the
// handler detached (an intermediate child that it reaps at once), so no opened program ever
// stays behind as our zombie. Main thread only: the URL's launch completes on the main loop.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace files::gio {

// Launches the default handler of the file or folder at `path` (relative to the current
// folder) and waits for the launch to succeed or fail; the failure is GIO's message.
std::expected<void, std::string> open_path(std::string_view path);

// Starts launching the default handler of `uri` and returns at once; how the launch ends is
// only logged. A failure is returned only when the launch cannot be started at all.
std::expected<void, std::string> open_uri_detached(std::string_view uri);

// The file:// URI of a local path (relative paths against the current folder).
std::string file_uri(std::string_view path);

}  // namespace files::gio
