// The opener: addresses and files handed to the desktop's handlers through GIO (the default
// application of the address's scheme or of the file's type), and items shown in the file
// manager. No shell and no tool sees the text. GIO starts a handler detached (through an
// intermediate child that it reaps at once), so no opened program stays behind as a zombie;
// the handler starts with no signal blocked, in a session of its own.
//
// Main thread only. Each request completes on the main loop and tells `done` (which may be
// empty) how it ended; nothing here waits on the desktop while the caller runs.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell::opener {

using Done = std::function<void(std::expected<void, std::string>)>;

// Starts the default handler of `uri`; the failure is GIO's message.
void open_uri(const std::string& uri, Done done = {});

// Launches the default handler of `uri` and waits only for the launch itself (no D-Bus
// activation is waited for); the failure is GIO's message.
std::expected<void, std::string> launch_uri(const std::string& uri);

// The file:// URI of a local path (relative paths against the current folder).
std::string file_uri(std::string_view path);

// Asks the file manager to show the item at `path` selected
// (org.freedesktop.FileManager1.ShowItems on the session bus, bounded to 5 s); when none
// answers, opens the item's folder instead. `done` hears the outcome of the last step.
void reveal(const std::string& path, Done done = {});

}  // namespace shell::opener
