#include "core/storage.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "core/region.hpp"
#include "base/private_files.hpp"
#include "common/utf8.hpp"

namespace storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* HOME_NOT_SET = "HOME environment variable not set";

// HOME as given (not trimmed, not checked for existence); none when unset or not UTF-8.
std::optional<fs::path> home_dir() {
  const char* raw = std::getenv("HOME");
  if (raw == nullptr || !utf8::is_valid(raw)) return std::nullopt;
  return fs::path(raw);
}

bool region_is_cn() {
  return region::effective_region() == "cn";
}

const char* product_folder_name() {
  return region_is_cn() ? ".tovrane-cn" : ".tovrane";
}

}  // namespace

std::expected<fs::path, std::string> app_root() {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string(HOME_NOT_SET));
  return *home / product_folder_name();
}

std::expected<void, std::string> secure_app_root(const fs::path& root) {
  return private_files::secure_private_dir(root);
}

fs::path get_data_dir() {
  if (region_is_cn()) return sidecar_app_root(fs::path()) / "data";
  auto home = home_dir();
  if (!home) return fs::path(".tovrane_data");
  return *home / product_folder_name() / "data";
}

fs::path sidecar_app_root(const fs::path& home) {
  if (region_is_cn()) {
    if (auto root = app_root()) return *root;
    return home / ".tovrane-cn";
  }
  return home / product_folder_name();
}

std::expected<void, std::string> init_data_dirs() {
  fs::path data_dir = get_data_dir();
  // With a home folder the data folder lies in the app root; create_directories below would
  // make a missing root with the default mode. A failure here shows again, and is reported,
  // when the sub-folders are created.
  if (auto root = app_root()) (void)secure_app_root(*root);
  for (const char* name : {"storage", "logs", "memory"}) {
    fs::path dir = data_dir / name;
    // Any kind of entry counts as present (a dangling link too).
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Failed to create directory {}: {}", logging::quoted(dir), ec.message()));
    }
    console::out("Created directory: {}", logging::quoted(dir));
  }
  return {};
}

}  // namespace storage
