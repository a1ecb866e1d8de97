// Helpers shared by the plug-ins.
#pragma once

#include <expected>
#include <string>

#include "../src/core.hpp"

namespace shell::plugins {

// Writes `content` to `path` through a temporary file in the same folder and a rename.
std::expected<void, std::string> replace_file(const std::string& path, const std::string& content,
                                              int mode);

}  // namespace shell::plugins
