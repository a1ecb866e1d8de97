// The native folder picker (GtkFileChooserNative: the desktop portal's dialog where one runs,
// else GTK's own), shown on the main thread and awaited from the calling thread, which must
// not be the main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace shell {
class AppHandle;
}

namespace files::folder_picker {

// The chosen folder's path (invalid UTF-8 replaced); none when the user cancelled;
// "Failed to receive folder selection" when the picker ended without an answer.
std::expected<std::optional<std::string>, std::string> pick_folder(const shell::AppHandle& app);

}  // namespace files::folder_picker
