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
#include "update/install/old_tree.hpp"
#include "update/install/own_layout.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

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
  return join_notes(lock.leftovers_kept(), empty_old_tree_at(parent, name, *staged_name, shown));
}

std::expected<std::optional<std::string>, std::string> replace_install_folder(
    int new_tree, const fs::path& install_folder) {
  auto parent = TRY(open_install_parent(install_folder));
  const std::string shown = shown_path(install_folder);
  auto lock = TRY(lock_install_folder_at(parent.fd.get(), parent.name, shown));
  // The user's own install: links may point where the user likes, as they could anyway.
  return replace_install_folder_at(lock, new_tree, TreeCopyRules{.links_stay_inside = false}, shown);
}

}  // namespace update
