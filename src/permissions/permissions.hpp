// Privacy permissions as this machine answers them. The two requests below are also awaited by
// the meeting recording host before it records; they block, so call them off the main thread.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace permissions {

std::expected<bool, std::string> request_microphone_access(const shell::AppHandle& app);
std::expected<bool, std::string> request_system_audio_access(const shell::AppHandle& app);

}  // namespace permissions
