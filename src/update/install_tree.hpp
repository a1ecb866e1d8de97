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

// Whether this process may create entries in `folder` (the plain copy can work).
bool can_write_into(const std::filesystem::path& folder);

// Replaces `install_folder` by a copy of `new_tree`: both must have the install-folder shape.
// The copy is made in a folder beside `install_folder`, flushed, exchanged with it atomically,
// and the old tree (now in that folder) is removed. On failure `install_folder` is untouched and
// the staged copy is removed.
std::expected<void, std::string> replace_install_folder(const std::filesystem::path& new_tree,
                                                        const std::filesystem::path& install_folder);

// Removes a tree this program unpacked, read-only folders included. Never fails.
void remove_unpacked_tree(const std::filesystem::path& folder);

// The program that performs the copy with administrator rights ("tovrane-apply-update" beside
// the executable), run through pkexec with the new tree and the install folder as arguments.
inline constexpr const char* APPLY_UPDATE_PROGRAM = "tovrane-apply-update";

}  // namespace update
