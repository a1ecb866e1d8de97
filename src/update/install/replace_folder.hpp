// The swap of an install folder for a new tree. An update replaces the whole of <P> at once: the
// new tree is copied beside it and the two are exchanged with one renameat2(RENAME_EXCHANGE), so
// a reader (or a crash) sees the old tree or the new one, never a mix; the old tree's own entries
// are removed afterwards (or, when the install was killed first, by the next install or at the
// program's next start), and whatever else it holds is kept beside the folder and named.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/install/install_lock.hpp"
#include "update/install/tree_copy.hpp"

namespace update {

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Runs `hook` with the install folder's descriptor after its last check, just before an update
// exchanges it (empty: nothing runs).
void set_before_exchange(std::function<void(int installed)> hook);
}  // namespace testing
#endif

// Replaces the install folder named by `lock` (shown to the user as `shown`) by a copy of the
// folder `new_tree` (a descriptor) made with `rules`: both must have the install-folder shape,
// and the install folder must pass `check_own_install_folder_at` for this process's user. Every
// step goes through descriptors and never follows a link. The copy is made in a hidden folder
// beside the install folder, flushed, given the old folder's owner, group and permissions
// without group and other write bits, and exchanged with it atomically. The program's own
// entries are then removed from the old tree (now in that folder) with the folders they leave
// empty; anything else found there (written into the install folder after it was checked) is
// kept in the folder "<name>.kept-XXXXXX" beside it, and the result is the note naming it for the
// user (after the note of the lock, when the old trees of killed installs kept something too).
// On failure the install folder is untouched and the staged copy is removed.
std::expected<std::optional<std::string>, std::string> replace_install_folder_at(const InstallLock& lock,
                                                                                 int new_tree,
                                                                                 const TreeCopyRules& rules,
                                                                                 std::string_view shown);

// Replaces `install_folder` by a copy of the folder `new_tree` as above, taking its lock. This
// is the user's own install folder: links in the tree are copied wherever they lead.
std::expected<std::optional<std::string>, std::string> replace_install_folder(
    int new_tree, const std::filesystem::path& install_folder);

}  // namespace update
