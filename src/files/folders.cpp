/*
 * Works out the folders that pages ask for and returns them as text. The data, storage and memory
 * lookups first branch on the region: "cn" creates the folder under the app root, while elsewhere
 * the path is built under the user data folder and only the memory folder is created. The skills
 * lookup ignores the region and probes the disk beside the executable.
 */
#include "files/folders.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "core/region.hpp"
#include "base/text.hpp"
#include "common/try.hpp"
#include "common/own_executable.hpp"

namespace files::folders {
namespace {

namespace fs = std::filesystem;

bool region_is_cn() {
  return region::effective_region() == "cn";
}

// The result is for display and for pages: where invalid UTF-8 was replaced, the text no longer
// names the same folder.
std::string text_of(const fs::path& path) {
  return text::lossy_utf8(path.string());
}

// A folder of the app root, created with its ancestors; the failure is the system's message.
std::expected<std::string, std::string> created_in_app_root(const char* sub) {
  // A null `sub` means the app root itself; "memory" gives <app root>/memory.
  fs::path dir = TRY(storage::app_root());
  if (sub != nullptr) dir /= sub;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return text_of(dir);
}

std::expected<fs::path, std::string> shell_data_path(const std::string& identifier) {
  const auto dir = TRY(shell_data_dir(identifier));
  return fs::path(dir);
}

}  // namespace

std::expected<std::string, std::string> shell_data_dir(const std::string& identifier) {
  const fs::path base = g_get_user_data_dir();
  // An empty identifier would yield the data folder shared by all applications, and a relative
  // base would depend on the current folder, so both are refused.
  if (!base.is_absolute() || identifier.empty())
    return std::unexpected(
        fmt::format("Failed to get data dir: no absolute user data folder ({})", text_of(base)));
  return (base / identifier).string();
}

std::expected<std::string, std::string> get_data_directory(const std::string& identifier) {
  if (region_is_cn()) return created_in_app_root(nullptr);
  return text_of(TRY(shell_data_path(identifier)));
}

std::expected<std::string, std::string> get_storage_directory(const std::string& identifier) {
  if (region_is_cn()) return created_in_app_root("data/storage");
  return text_of(TRY(shell_data_path(identifier)) / "storage");
}

std::expected<std::string, std::string> get_memory_directory(const std::string& identifier) {
  if (region_is_cn()) return created_in_app_root("memory");
  const fs::path dir = TRY(shell_data_path(identifier)) / "memory";
  struct stat st {};
  // Creation is tried only when the lookup fails, so an existing folder is returned untouched.
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create memory directory: {}", ec.message()));
  }
  return text_of(dir);
}

std::expected<std::string, std::string> get_bundled_skills_dir(
    const std::function<std::string()>& resource_dir) {
  const auto& exe = sys::own_executable();
  if (!exe) return std::unexpected(exe.error());
  fs::path dir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  // For /opt/app/bin/prog this is /opt/app/bin/../Resources/_up_/_up_/_up_/skills; the ".." is not
  // resolved and stays in the returned text.
  const fs::path skills = dir / ".." / "Resources" / "_up_" / "_up_" / "_up_" / "skills";
  struct stat st {};
  if (::stat(skills.c_str(), &st) == 0) return text_of(skills);
  const std::string resources = resource_dir();
  if (resources.empty()) return std::unexpected(std::string("Failed to get resource dir: unknown"));
  return text::lossy_utf8(resources);
}

}  // namespace files::folders
