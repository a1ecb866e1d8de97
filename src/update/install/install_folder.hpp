// The shape of an install folder <P>: "bin/tovrane" and "share/com.tovrane.app/" (what
// `cmake --install` lays out), where the running program's install folder is, the new tree inside
// an unpacked update image, and how such paths are shown to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/unique_fd.hpp"

namespace update {

// The program in bin/, and its resource folder (in share/).
inline constexpr const char* EXECUTABLE_NAME = "tovrane";
inline constexpr const char* RESOURCE_FOLDER = "share/com.tovrane.app";
inline constexpr const char* RESOURCE_LEAF = "com.tovrane.app";

// The program that installs an update with administrator rights ("tovrane-apply-update" beside
// the executable), run through pkexec with the verified image as its standard input, and the
// image's signature and the install folder as arguments (see apply/apply.hpp).
inline constexpr const char* APPLY_UPDATE_PROGRAM = "tovrane-apply-update";

// Whether `folder` has the shape of an install folder (bin/tovrane a regular file,
// share/com.tovrane.app a folder; neither a link).
bool is_install_folder(const std::filesystem::path& folder);

// The same of the folder `dir` (a descriptor), looked at without following any link.
bool is_install_folder_at(int dir);

// The install folder of an executable: the parent of its folder "bin", when that has the
// install-folder shape. Otherwise "Cannot locate app bundle path: ..." with the reason.
std::expected<std::filesystem::path, std::string> locate_install_folder(
    const std::filesystem::path& executable);

// The new tree inside an unpacked image (the folder `unpacked`): the first top-level folder (in
// name order) that has the install-folder shape, opened without following links. Otherwise the
// reason ("No install folder found in image", ...).
std::expected<sys::UniqueFd, std::string> open_image_tree_at(int unpacked);

// A path as texts for the user show it: escaped (bytes that are not UTF-8 as \xNN), so two
// different paths never look alike.
std::string shown_path(const std::filesystem::path& path);

}  // namespace update
