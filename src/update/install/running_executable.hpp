// The running program's executable path, noted at start-up: once an update has replaced the
// install folder, /proc/self/exe names the removed file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace update {

// Notes the running program's executable path. Called once at start-up.
void record_running_executable();
// The path noted at start-up (read now when it was never noted).
std::expected<std::filesystem::path, std::string> running_executable();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Notes `executable` as the running program's path (a test stands in for an installed program).
void set_running_executable(const std::filesystem::path& executable);
}  // namespace testing
#endif

}  // namespace update
