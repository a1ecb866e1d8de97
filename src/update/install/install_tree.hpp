// The install folder on disk: where the running program is installed, what an install folder
// looks like, the new tree inside an unpacked update image, and the swap of one for the other.
//
// An install folder <P> holds "bin/tovrane" and "share/com.tovrane.app/" (what `cmake --install`
// lays out), and nothing that is not the program's. An update replaces the whole of <P> at once:
// the new tree is copied beside it and the two are exchanged with one
// renameat2(RENAME_EXCHANGE), so a reader (or a crash) sees the old tree or the new one, never a
// mix; the old tree's own entries are removed afterwards (or, when the install was killed first,
// the whole of it by the next install, or at the program's next start).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/temp_folders.hpp"
#include "common/unique_fd.hpp"
#include "update/install/tree_copy.hpp"

namespace update {

// Notes the running program's executable path. Called once at start-up: once the install
// folder has been replaced, /proc/self/exe names the removed file.
void record_running_executable();
// The path noted at start-up (read now when it was never noted).
std::expected<std::filesystem::path, std::string> running_executable();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Notes `executable` as the running program's path (a test stands in for an installed program).
void set_running_executable(const std::filesystem::path& executable);
// Runs `hook` with the install folder's descriptor after its last check, just before an update
// exchanges it (empty: nothing runs).
void set_before_exchange(std::function<void(int installed)> hook);
}  // namespace testing
#endif

// Whether `folder` has the shape of an install folder (bin/tovrane a regular file,
// share/com.tovrane.app a folder; neither a link).
bool is_install_folder(const std::filesystem::path& folder);

// The install folder of an executable: the parent of its folder "bin", when that has the
// install-folder shape. Otherwise "Cannot locate app bundle path: ..." with the reason.
std::expected<std::filesystem::path, std::string> locate_install_folder(
    const std::filesystem::path& executable);

// Installs into one folder take turns through a lock file in the folder that holds the install
// folder: ".<name>.update.lock", opened without following a link, a regular file of this
// process's user, readable and writable by that user only, so nobody else can hold it (a lock
// on the folder itself could be taken by anyone who can open it). Held until destroyed.
class InstallLock {
 public:
  int parent() const { return parent_; }
  const std::string& name() const { return name_; }

 private:
  friend std::expected<InstallLock, std::string> lock_install_folder_at(int parent, const std::string& name);
  InstallLock(int parent, std::string name, sys::UniqueFd file)
      : parent_(parent), name_(std::move(name)), file_(std::move(file)) {}
  int parent_;
  std::string name_;
  sys::UniqueFd file_;
};

// Takes the lock of the install folder `name` in the folder `parent` (a descriptor the caller
// keeps open) without waiting, then removes the hidden copies beside it that killed installs
// left (".<name>.update-XXXXXX" folders of this process's user: unfinished copies, and old trees
// that were swapped out but not yet removed). Error: "Another update is being installed beside
// {name}: ..." or why the lock file cannot be used.
std::expected<InstallLock, std::string> lock_install_folder_at(int parent, const std::string& name);

// Creates a new private (0700) folder ".<name>.update-XXXXXX" beside the install folder; its
// name. Such folders are removed by the next holder of the lock when they are left behind.
std::expected<std::string, std::string> make_staged_folder_at(const InstallLock& lock);

// A private (0700) work folder of the same name pattern, held locked and removed with
// everything in it when destroyed (or by the next holder of the lock, when left behind).
std::expected<temp_folders::LockedFolder, std::string> make_work_folder_at(const InstallLock& lock);

// The new tree inside an unpacked image (the folder `unpacked`): the first top-level folder (in
// name order) that has the install-folder shape, opened without following links. Otherwise the
// reason ("No install folder found in image", ...).
std::expected<sys::UniqueFd, std::string> open_image_tree_at(int unpacked);

// The version record of an install folder: "share/com.tovrane.app/VERSION", one semantic
// version (what `cmake --install` writes). Inside a verified image it is covered by the
// signature, unlike the image's file name.
inline constexpr const char* VERSION_RECORD = "share/com.tovrane.app/VERSION";

// The trimmed text of the version record of the tree `tree`, read without following links.
// Error: the reason ("No such file or directory", ...).
std::expected<std::string, std::string> read_version_record_at(int tree);

// Nothing when the tree `tree`'s version record names a version newer than `running` and, when
// given, newer than `installed` (the record of the tree it would replace); otherwise why not
// ("Version 0.6.10 is not newer than the running version 0.6.17", "Version 0.6.18 is not newer
// than the installed version 0.6.18", "The update has no version record: ...", ...).
std::expected<void, std::string> check_tree_is_newer(int tree, std::string_view running,
                                                     const std::optional<std::string>& installed = {});

// An update replaces the whole install folder, so it is sound only for a folder that holds
// nothing but this program: what `cmake --install` lays out there, each of these entries with
// everything in it, and the folders on the way to them. Anything else (another program's files
// in a shared prefix such as /usr/local or ~/.local) would be deleted by an update.
inline constexpr std::string_view OWN_INSTALL_ENTRIES[] = {
    "bin/tovrane",
    "bin/tovrane-apply-update",
    "bin/tovrane-group-sentinel",
    "lib/shell-web-extensions",
    "share/com.tovrane.app",
    "share/applications/com.tovrane.app.desktop",
    "share/icons/hicolor/scalable/apps/com.tovrane.app.svg",
    "share/polkit-1/actions/com.tovrane.app.apply-update.policy",
};

// Nothing when the install folder `tree` (a descriptor) may be replaced by an update: it holds
// only the entries above and the folders on their way, all on its own mount (no mount point in
// it, nor is it one), every folder in it belongs to `owner` when that is given (so the old tree
// can be removed once swapped out), and neither it nor its bin/ may be written by group or
// others. Otherwise why not, naming the folder as `shown` and saying how to update instead.
std::expected<void, std::string> check_own_install_folder_at(int tree, std::string_view shown,
                                                             std::optional<uid_t> owner);

// Nothing when the tree `tree` inside an update image holds only the entries above and the
// folders on their way, so the update it makes can itself be updated; otherwise "The update holds
// other software ({entry})", checked before anything is copied.
std::expected<void, std::string> check_image_layout_at(int tree);

// The same check of the install folder at `install_folder`, opened without following a link.
std::expected<void, std::string> check_own_install_folder(const std::filesystem::path& install_folder,
                                                          std::optional<uid_t> owner);

// A path as texts for the user show it: escaped (bytes that are not UTF-8 as \xNN), so two
// different paths never look alike.
std::string shown_path(const std::filesystem::path& path);

// Whether this process may create entries in `folder` (the plain copy can work).
bool can_write_into(const std::filesystem::path& folder);

// Replaces the install folder named by `lock` (shown to the user as `shown`) by a copy of the
// folder `new_tree` (a descriptor) made with `rules`: both must have the install-folder shape,
// and the install folder must pass `check_own_install_folder_at` for this process's user. Every
// step goes through descriptors and never follows a link. The copy is made in a hidden folder
// beside the install folder, flushed, given the old folder's owner, group and permissions
// without group and other write bits, and exchanged with it atomically. The program's own
// entries are then removed from the old tree (now in that folder) with the folders they leave
// empty; anything else found there (written into the install folder after it was checked) is
// kept in the folder "<name>.kept-XXXXXX" beside it, and the result is the note naming it for the
// user. On failure the install folder is untouched and the staged copy is removed.
std::expected<std::optional<std::string>, std::string> replace_install_folder_at(const InstallLock& lock,
                                                                                 int new_tree,
                                                                                 const TreeCopyRules& rules,
                                                                                 std::string_view shown);

// Replaces `install_folder` by a copy of the folder `new_tree` as above, taking its lock. This
// is the user's own install folder: links in the tree are copied wherever they lead.
std::expected<std::optional<std::string>, std::string> replace_install_folder(
    int new_tree, const std::filesystem::path& install_folder);

// Removes what killed installs of this user left beside `install_folder`, unless an install is
// running there now. Never fails.
void remove_install_folder_leftovers(const std::filesystem::path& install_folder);

// The program that installs an update with administrator rights ("tovrane-apply-update" beside
// the executable), run through pkexec with the verified image as its standard input, and the
// image's signature and the install folder as arguments (see apply/apply.hpp).
inline constexpr const char* APPLY_UPDATE_PROGRAM = "tovrane-apply-update";

}  // namespace update
