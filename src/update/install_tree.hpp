// The install folder on disk: where the running program is installed, what an install folder
// looks like, the new tree inside an unpacked update image, and the swap of one for the other.
//
// An install folder <P> holds "bin/tovrane" and "share/com.tovrane.app/" (what `cmake --install`
// lays out). An update replaces the whole of <P> at once: the new tree is copied beside it and
// the two are exchanged with one renameat2(RENAME_EXCHANGE), so a reader (or a crash) sees the
// old tree or the new one, never a mix; the old tree is removed afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/tree_copy.hpp"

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
}  // namespace testing
#endif

// Whether `folder` has the shape of an install folder (bin/tovrane a regular file,
// share/com.tovrane.app a folder; neither a link).
bool is_install_folder(const std::filesystem::path& folder);

// The install folder of an executable: the parent of its folder "bin", when that has the
// install-folder shape. Otherwise "Cannot locate app bundle path: ..." with the reason.
std::expected<std::filesystem::path, std::string> locate_install_folder(
    const std::filesystem::path& executable);

// The new tree inside an unpacked image: the first top-level folder (in name order) that has the
// install-folder shape. Otherwise the reason ("No install folder found in image", ...).
std::expected<std::filesystem::path, std::string> find_image_tree(const std::filesystem::path& unpacked);

// The version record of an install folder: "share/com.tovrane.app/VERSION", one semantic
// version (what `cmake --install` writes). Inside a verified image it is covered by the
// signature, unlike the image's file name.
inline constexpr const char* VERSION_RECORD = "share/com.tovrane.app/VERSION";

// Nothing when `tree`'s version record names a version newer than `running`; otherwise why
// not ("Version 0.6.10 is not newer than the running version 0.6.17", "The update has no
// version record: ...", ...).
std::expected<void, std::string> check_tree_is_newer(const std::filesystem::path& tree,
                                                     std::string_view running);

// Whether this process may create entries in `folder` (the plain copy can work).
bool can_write_into(const std::filesystem::path& folder);

// Replaces the install folder `name` in the folder `parent` (a descriptor) by a copy of
// `new_tree` made with `rules`: both must have the install-folder shape. Every step goes
// through descriptors and never follows a link.
std::expected<void, std::string> replace_install_folder_at(int parent, const std::string& name,
                                                           const std::filesystem::path& new_tree,
                                                           const TreeCopyRules& rules);

// Replaces `install_folder` by a copy of `new_tree`: both must have the install-folder shape.
// Copies that killed installs left beside `install_folder` are removed first. The copy is made
// in a folder beside `install_folder`, flushed, exchanged with it atomically, and the old tree
// (now in that folder) is removed. Installs into one parent folder take turns (a lock on it); a
// second one meanwhile fails at once. This is the user's own install folder: links in the tree
// are copied wherever they lead. On failure `install_folder` is untouched and
// the staged copy is removed.
std::expected<void, std::string> replace_install_folder(const std::filesystem::path& new_tree,
                                                        const std::filesystem::path& install_folder);

// Removes a tree this program unpacked, read-only folders included. Never fails.
void remove_unpacked_tree(const std::filesystem::path& folder);

// The program that installs an update with administrator rights ("tovrane-apply-update" beside
// the executable), run through pkexec with the verified image and the install folder as
// arguments (see apply/apply.hpp).
inline constexpr const char* APPLY_UPDATE_PROGRAM = "tovrane-apply-update";

}  // namespace update
