/*
 * Decides whether a folder tree holds only what the program installs, walking it through
 * descriptors and stopping at the first entry that breaks a rule. The entry points examine the top
 * folder, then start a recursive walk with settings that stay the same at every level, and each
 * entry's path is classified against the list of own entries. Install folders and image trees
 * share this walk but differ in the wording of refusals and in the owner and write-bit checks.
 */
#include "update/install/own_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "base/logging.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "update/install/install_folder.hpp"

namespace update {
namespace fs = std::filesystem;

// Compares whole path components, as a plain prefix test would confuse neighbours:
// "bin/tovrane-apply-update" begins with "bin/tovrane", but '-' follows at index 11, so the loop
// goes on to the entry that matches in full. "bin" is on_way because '/' follows it in
// "bin/tovrane", while "bin/tov" is other. An empty path would also be other, so the top folder
// must not be classified here.
Place place_of(std::string_view relative) {
  for (std::string_view own : OWN_INSTALL_ENTRIES) {
    if (own.starts_with(relative) && own.size() > relative.size() && own[relative.size()] == '/')
      return Place::on_way;
    if (relative.starts_with(own) && (relative.size() == own.size() || relative[own.size()] == '/'))
      return Place::own;
  }
  return Place::other;
}

namespace {

// Group or other write bits.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

std::string refusal(std::string_view shown, std::string_view why) {
  return fmt::format("{} {}; an update replaces the whole folder, so install this update by hand", shown,
                     why);
}

// Whoever may write a folder of the install folder may replace the program, or the copier that
// root runs, or put files there that an update would take for the program's and delete.
// `relative`: the folder inside the install folder (empty: the install folder itself).
std::string others_may_write(std::string_view shown, std::string_view relative, mode_t mode) {
  // The mask drops the file type bits: a folder's mode 040775 is shown as 0775.
  return fmt::format(
      "{}{}{} may be written by other users than its owner (mode {:04o}); make it writable by its owner only, or install this update by hand",
      shown, relative.empty() ? "" : "/", relative, mode & 07777);
}

struct LayoutWalk {
  std::string_view shown;
  // Mount of the top folder, which each entry must share.
  std::uint64_t mount;
  std::optional<uid_t> owner;
  // The tree inside an update image: its refusal is the image's fault, not the install folder's.
  bool image = false;

  std::string refuse(std::string_view why) const {
    return image ? fmt::format("{} {}", shown, why) : refusal(shown, why);
  }
};

// Checks what the folder `dir` (at `relative` inside the install folder; empty: the install
// folder itself) holds.
std::expected<void, std::string> check_layout_at(int dir, const std::string& relative, bool own, int depth,
                                                 const LayoutWalk& walk) {
  // Each level of recursion keeps a descriptor open, so depth is bounded; the top is depth 0, and
  // a folder exactly at the limit still passes.
  if (depth > folder_tree::REMOVAL_DEPTH_LIMIT)
    return std::unexpected(walk.refuse(fmt::format("holds folders nested too deep ({})", relative)));
  auto names = folder_tree::names_at(dir);
  if (!names)
    return std::unexpected(fmt::format("Failed to read {}{}{}: {}", walk.shown, relative.empty() ? "" : "/",
                                       logging::escaped(relative), names.error()));
  for (const auto& name : *names) {
    const std::string path = relative.empty() ? name : fmt::format("{}/{}", relative, name);
    const std::string shown_entry = logging::escaped(path);
    auto entry = folder_tree::look_at(dir, name);
    if (!entry) {
      // Removed between the listing and this look, so nothing is left to judge.
      if (entry.error() == ENOENT) continue;
      return std::unexpected(fmt::format("Failed to read {}/{}: {}", walk.shown, shown_entry,
                                         sys::errno_message(entry.error())));
    }
    if (entry->mount != walk.mount || entry->mount_root)
      return std::unexpected(walk.refuse(fmt::format("holds a mount point ({})", shown_entry)));
    // Everything below an own entry is own, so the flag is handed down instead of classifying the
    // path again.
    const Place place = own ? Place::own : place_of(path);
    const bool is_folder = S_ISDIR(entry->mode);
    // A regular file named "bin" has an on_way path but leads to nothing, so it counts as foreign.
    if (place == Place::other || (place == Place::on_way && !is_folder))
      return std::unexpected(walk.refuse(fmt::format("holds other software ({})", shown_entry)));
    if (!is_folder) continue;
    if (!walk.image && (entry->mode & OTHERS_WRITE) != 0)
      return std::unexpected(others_may_write(walk.shown, shown_entry, entry->mode));
    if (walk.owner && entry->uid != *walk.owner)
      return std::unexpected(walk.refuse(fmt::format("holds {}, a folder of another user", shown_entry)));
    auto sub = folder_tree::open_at(dir, name);
    if (!sub)
      return std::unexpected(
          fmt::format("Failed to read {}/{}: {}", walk.shown, shown_entry, sys::errno_message(sub.error())));
    TRY(check_layout_at(sub->get(), path, place == Place::own, depth + 1, walk));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_own_install_folder_at(int tree, std::string_view shown,
                                                             std::optional<uid_t> owner) {
  auto top = folder_tree::look_at(tree, "");
  if (!top)
    return std::unexpected(fmt::format("Failed to read {}: {}", shown, sys::errno_message(top.error())));
  // The walk compares entries with this folder's mount, so it could not notice that the top itself
  // is a mount point.
  if (top->mount_root) return std::unexpected(refusal(shown, "is a mount point"));
  if (owner && top->uid != *owner) return std::unexpected(refusal(shown, "belongs to another user"));
  // Its folders are looked at on the way through it.
  if ((top->mode & OTHERS_WRITE) != 0) return std::unexpected(others_may_write(shown, "", top->mode));
  return check_layout_at(tree, "", false, 0, LayoutWalk{shown, top->mount, owner});
}

std::expected<void, std::string> check_own_install_folder(const fs::path& install_folder,
                                                          std::optional<uid_t> owner) {
  // O_NOFOLLOW covers only the last path component: a link there makes the open fail, while links
  // in parent folders are followed.
  sys::UniqueFd tree(::open(install_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree)
    return std::unexpected(
        fmt::format("Failed to open {}: {}", shown_path(install_folder), sys::errno_message()));
  return check_own_install_folder_at(tree.get(), shown_path(install_folder), owner);
}

std::expected<void, std::string> check_image_layout_at(int tree) {
  auto top = folder_tree::look_at(tree, "");
  if (!top)
    return std::unexpected(fmt::format("Failed to read the update: {}", sys::errno_message(top.error())));
  // With no owner given, ownership is not compared; the image flag skips the write-bit check and
  // leaves out the advice to install by hand.
  return check_layout_at(tree, "", false, 0, LayoutWalk{"The update", top->mount, std::nullopt, true});
}

}  // namespace update
