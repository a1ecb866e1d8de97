// Reading the small page-facing text files (token, pending usage, start-up metrics).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace commands::text_file {

// The file's whole content as UTF-8 text; none when its metadata cannot be read (a missing
// file, a missing folder, no permission); the system's message when it exists but cannot be
// read as UTF-8 text (a folder, unreadable, not UTF-8).
std::expected<std::optional<std::string>, std::string> read_if_present(const std::filesystem::path& path);

}  // namespace commands::text_file
