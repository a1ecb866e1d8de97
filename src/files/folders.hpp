// The program's folders that pages ask for: the data, storage and memory folders (in region
// "cn" inside the app root, created on demand; elsewhere in the shell's per-user data folder,
// $XDG_DATA_HOME/<identifier>) and the skills folder shipped beside the executable.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace files::folders {

// The shell's per-user data folder of the application with this identifier.
std::expected<std::string, std::string> shell_data_dir(const std::string& identifier);

std::expected<std::string, std::string> get_data_directory(const std::string& identifier);
std::expected<std::string, std::string> get_storage_directory(const std::string& identifier);
std::expected<std::string, std::string> get_memory_directory(const std::string& identifier);
// `resource_dir` is asked only when the skills folder beside the executable does not exist.
std::expected<std::string, std::string> get_bundled_skills_dir(
    const std::function<std::string()>& resource_dir);

}  // namespace files::folders
