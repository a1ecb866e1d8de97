// Putting a file on the desktop's clipboard the way file managers do, so that a paste in a
// file manager copies the file and a paste in a text field gives its path: the offer holds
// "x-special/gnome-copied-files" ("copy" and the file's URI), "text/uri-list" and plain text.
// The program owns the clipboard until another one takes it. Main thread only (GTK).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace files::clipboard {

// The checks and texts of copy_file_to_clipboard: "File not found: {}" and "Path is not a
// file: {}" with the path as sent, "Failed to resolve path: {}", "Failed to copy file to
// clipboard: {}".
std::expected<void, std::string> copy_file(std::string_view path);

}  // namespace files::clipboard
