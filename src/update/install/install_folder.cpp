/*
 * Recognises an install folder by its shape, with one check that works on paths and one on an open
 * descriptor. The path check confirms the folder derived from an executable's location; the
 * descriptor check picks the new tree out of an unpacked image. Both only look and change nothing.
 */
#include "update/install/install_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/folder_tree.hpp"
#include "base/logging.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// The entry's own type counts, so a link to a matching file or folder fails, as does a missing or
// unreadable entry.
bool is_kind(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type && !ec;
}

}  // namespace

bool is_install_folder(const fs::path& folder) {
  return is_kind(folder, fs::file_type::directory) &&
         is_kind(folder / "bin" / EXECUTABLE_NAME, fs::file_type::regular) &&
         is_kind(folder / RESOURCE_FOLDER, fs::file_type::directory);
}

bool is_install_folder_at(int dir) {
  auto bin = folder_tree::open_at(dir, "bin");
  auto share = folder_tree::open_at(dir, "share");
  if (!bin || !share) return false;
  struct stat st {};
  if (::fstatat(bin->get(), EXECUTABLE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  // Opened by its leaf name under share, so a link in the middle of the path cannot redirect the
  // lookup.
  return folder_tree::open_at(share->get(), RESOURCE_LEAF).has_value();
}

std::expected<fs::path, std::string> locate_install_folder(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  // For /opt/x/bin/tovrane the folder becomes /opt/x; a relative bin/tovrane is refused, since bin
  // has no parent there.
  if (bin.empty() || bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin)
    return std::unexpected(
        fmt::format("Cannot locate app bundle path: {} is not in the bin folder of an install folder",
                    shown_path(executable)));
  const fs::path folder = bin.parent_path();
  if (!is_install_folder(folder))
    return std::unexpected(
        fmt::format("Cannot locate app bundle path: {} is not an install folder (bin/tovrane and {})",
                    shown_path(folder), RESOURCE_FOLDER));
  return folder;
}

std::expected<sys::UniqueFd, std::string> open_image_tree_at(int unpacked) {
  auto names = folder_tree::names_at(unpacked);
  if (!names) return std::unexpected(fmt::format("Failed to read unpacked image: {}", names.error()));
  for (const auto& name : *names) {
    auto tree = folder_tree::open_at(unpacked, name);
    // Entries that cannot be opened or lack the shape are skipped; the first match passes its open
    // descriptor to the caller.
    if (tree && is_install_folder_at(tree->get())) return std::move(*tree);
  }
  return std::unexpected(std::string("No install folder found in image"));
}

std::string shown_path(const fs::path& path) {
  return logging::escaped(path.native());
}

}  // namespace update
