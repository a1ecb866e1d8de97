/*
 * Walks from / to the install folder one descriptor at a time and judges each folder above it
 * through the descriptor already held, so the folder checked is the one the next name is opened
 * in. The copier's own file is judged by the same ownership test in a separate call, which starts
 * from a descriptor of the install folder.
 */
#include "base/errno_message.hpp"
#include "update/install/root_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/folder_tree.hpp"
#include "update/install/install_folder.hpp"
#include "update/install/tree_copy.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// Mode 0755 owned by root passes; 0775 fails on the group write bit.
bool held_by_root(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::expected<RootHeldFolder, std::string> open_below_root_folders(const fs::path& folder) {
  // A trailing slash leaves no file name, so "/opt/app/" is refused, as is "/" itself.
  if (!folder.is_absolute() || !folder.has_filename() || folder.parent_path() == folder)
    return std::unexpected(fmt::format("{} is not an absolute path of a folder", shown_path(folder)));
  const fs::path parent_path = folder.parent_path();
  fs::path walked = folder.root_path();
  sys::UniqueFd current(::open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Why `current` could not be opened.
  int open_error = current ? 0 : errno;
  const fs::path below = folder.relative_path();
  // The loop needs no end test: for "/opt/app" it checks "/", then "/opt", which equals the parent
  // path, and there opens "app" and returns.
  for (auto part = below.begin();; ++part) {
    struct stat st {};
    if (!current || ::fstat(current.get(), &st) != 0)
      return std::unexpected(fmt::format("Failed to open {}: {}", shown_path(walked),
                                         sys::errno_message(current ? errno : open_error)));
    const bool holds_it = walked == parent_path;
    if (!held_by_root(st))
      return std::unexpected(
          fmt::format("The folder {} {} the install folder must belong to root and be "
                      "writable by root only",
                      shown_path(walked), holds_it ? "that holds" : "above"));
    const fs::path next = walked / *part;
    auto opened = folder_tree::open_at(current.get(), part->native());
    if (holds_it) {
      if (!opened)
        return std::unexpected(
            fmt::format("Failed to open {}: {}", shown_path(next), sys::errno_message(opened.error())));
      return RootHeldFolder{std::move(current), std::move(*opened)};
    }
    // A failed open is not reported here: the next round finds `current` empty and names `walked`
    // with the saved error, since errno may have changed by then.
    walked = next;
    open_error = opened ? 0 : opened.error();
    current = opened ? std::move(*opened) : sys::UniqueFd();
  }
}

std::expected<void, std::string> check_root_copier_at(int install_folder, std::string_view shown,
                                                      struct stat* status) {
  const std::string copier = fmt::format("{}/bin/{}", shown, APPLY_UPDATE_PROGRAM);
  auto bin = folder_tree::open_at(install_folder, "bin");
  if (!bin)
    return std::unexpected(fmt::format("Failed to read {}: {}", copier, sys::errno_message(bin.error())));
  struct stat st {};
  // A link in the copier's place is seen as a link and so fails the regular-file test below.
  if (::fstatat(bin->get(), APPLY_UPDATE_PROGRAM, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("Failed to read {}: {}", copier, sys::errno_message()));
  if (!S_ISREG(st.st_mode) || !held_by_root(st))
    return std::unexpected(
        fmt::format("The update copier {} must be a file of root's that only root may write", copier));
  if (status) *status = st;
  return {};
}

}  // namespace update
