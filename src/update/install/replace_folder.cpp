#include "update/install/replace_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "base/logging.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "update/install/install_folder.hpp"
#include "update/install/own_layout.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// Removes from the folder `dir` (at `relative` inside a swapped-out tree) the program's own
// entries with everything in them, and the folders on their way once they are left empty. Anything
// else is kept and its path added to `kept`, as is an own entry that could not be removed whole.
void remove_own_entries_at(int dir, const std::string& relative, std::vector<std::string>& kept) {
  auto names = folder_tree::names_at(dir);
  if (!names) {
    kept.push_back(relative);
    return;
  }
  for (const auto& name : *names) {
    const std::string path = relative.empty() ? name : fmt::format("{}/{}", relative, name);
    auto entry = folder_tree::look_at(dir, name);
    if (!entry) continue;
    const Place place = place_of(path);
    if (place == Place::own) {
      if (!folder_tree::remove_at(dir, name)) kept.push_back(path);
    } else if (place == Place::on_way && S_ISDIR(entry->mode) && !entry->mount_root) {
      auto sub = folder_tree::open_at(dir, name);
      if (!sub) {
        kept.push_back(path);
        continue;
      }
      remove_own_entries_at(sub->get(), path, kept);
      // Left holding something kept: it stays, named by what it holds.
      (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      kept.push_back(path);
    }
  }
}

// Names shown for what a swapped-out tree kept; the rest are counted.
constexpr std::size_t KEPT_NAMES_SHOWN = 5;

// Removes the swapped-out tree at `staged` beside the install folder `name` in `parent`. What was
// added to the install folder after it was checked is not the program's to delete: the tree is
// emptied of the program's own entries only, and when something else is left, the folder is
// renamed "<name>.kept-XXXXXX" (the staged folder's own six characters) and named in the note.
std::optional<std::string> remove_swapped_out_tree_at(int parent, const std::string& name,
                                                      const std::string& staged, std::string_view shown) {
  auto old_tree = folder_tree::open_at(parent, staged);
  if (!old_tree) return std::nullopt;
  std::vector<std::string> kept;
  remove_own_entries_at(old_tree->get(), "", kept);
  old_tree->reset();
  if (::unlinkat(parent, staged.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
  std::string kept_name = fmt::format("{}.kept-{}", name, staged.substr(staged.size() - 6));
  if (::renameat2(parent, staged.c_str(), parent, kept_name.c_str(), RENAME_NOREPLACE) != 0)
    kept_name = staged;
  std::string listed;
  for (std::size_t i = 0; i < kept.size() && i < KEPT_NAMES_SHOWN; ++i)
    listed += fmt::format("{}{}", i == 0 ? "" : ", ", logging::escaped(kept[i]));
  if (kept.size() > KEPT_NAMES_SHOWN) listed += fmt::format(" and {} more", kept.size() - KEPT_NAMES_SHOWN);
  const std::string_view shown_parent = shown.substr(0, shown.rfind('/') + 1);
  return fmt::format("{} held what is not the program's; kept in {}{}: {}", shown, shown_parent,
                     logging::escaped(kept_name), listed);
}

#ifdef TOVRANE_TEST_BUILD
std::function<void(int)> BEFORE_EXCHANGE;
#endif

}  // namespace

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_before_exchange(std::function<void(int installed)> hook) {
  BEFORE_EXCHANGE = std::move(hook);
}
}  // namespace testing
#endif

std::expected<std::optional<std::string>, std::string> replace_install_folder_at(const InstallLock& lock,
                                                                                 int new_tree,
                                                                                 const TreeCopyRules& rules,
                                                                                 std::string_view shown) {
  const int parent = lock.parent();
  const std::string& name = lock.name();
  auto installed = folder_tree::open_at(parent, name);
  if (!installed || !is_install_folder_at(installed->get()))
    return std::unexpected(fmt::format("{} is not an install folder", shown));
  // Checked again under the lock, on the very folder that is exchanged.
  TRY(check_own_install_folder_at(installed->get(), shown, ::geteuid()));
  struct stat old_mode {};
  if (::fstat(installed->get(), &old_mode) != 0)
    return std::unexpected(fmt::format("Failed to read {}: {}", name, sys::errno_message()));
  if (!is_install_folder_at(new_tree))
    return std::unexpected(std::string("The new tree is not an install folder"));

  auto staged_name = make_staged_folder_at(lock);
  if (!staged_name)
    return std::unexpected(fmt::format("Failed to create a folder beside {}: {}", name, staged_name.error()));
  auto fail = [&](std::string why) -> std::expected<std::optional<std::string>, std::string> {
    (void)folder_tree::remove_at(parent, *staged_name);
    return std::unexpected(std::move(why));
  };
  auto staged_folder = folder_tree::open_at(parent, *staged_name);
  if (!staged_folder)
    return fail(
        fmt::format("Failed to open {}: {}", *staged_name, sys::errno_message(staged_folder.error())));
  const sys::UniqueFd staged = std::move(*staged_folder);
  if (auto copied = copy_tree_at(new_tree, staged.get(), rules); !copied) return fail(copied.error());
  if (!is_install_folder_at(staged.get())) return fail(std::string("The copied tree is incomplete"));
  // The staged folder was made private; the installed one keeps the old folder's owner, group
  // and permissions (a group given access keeps it), never writable by others than its owner.
  if (::fchown(staged.get(), old_mode.st_uid, old_mode.st_gid) != 0)
    return fail(fmt::format("Failed to set the owner and group: {}", sys::errno_message()));
  if (::fchmod(staged.get(), old_mode.st_mode & 0755) != 0)
    return fail(fmt::format("Failed to set permissions: {}", sys::errno_message()));
  // Everything copied reaches the disk before the new tree becomes the installed one.
  if (::syncfs(staged.get()) != 0)
    return fail(fmt::format("Failed to flush the new version: {}", sys::errno_message()));
#ifdef TOVRANE_TEST_BUILD
  // A test plays something written into the install folder after its last check.
  if (BEFORE_EXCHANGE) BEFORE_EXCHANGE(installed->get());
#endif

  if (::renameat2(parent, staged_name->c_str(), parent, name.c_str(), RENAME_EXCHANGE) != 0)
    return fail(fmt::format("Failed to swap in the new version: {}", sys::errno_message()));
  ::fsync(parent);
  // The staged name now holds the old tree. The running program keeps its open files; what
  // cannot be removed is kept and named, and is not a failed install.
  return remove_swapped_out_tree_at(parent, name, *staged_name, shown);
}

std::expected<std::optional<std::string>, std::string> replace_install_folder(
    int new_tree, const fs::path& install_folder) {
  auto parent = TRY(open_install_parent(install_folder));
  auto lock = TRY(lock_install_folder_at(parent.fd.get(), parent.name));
  // The user's own install: links may point where the user likes, as they could anyway.
  return replace_install_folder_at(lock, new_tree, TreeCopyRules{.links_stay_inside = false},
                                   shown_path(install_folder));
}

}  // namespace update
