// Unpacking a verified update image and checking what it holds, the same for the user's install
// and for the update copier run as root: the image is unpacked into a private folder that the
// caller holds open, its install tree opened without following links, and its version checked
// against this program's and the installed tree's, always on the descriptors opened here.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"

namespace update {

// Why an unpack failed.
struct UnpackFailure {
  enum class Stage {
    unpack,   // unsquashfs failed: its exit code (when it exited normally) and text
    find,     // the unpacked image holds no install tree, or one with more than the program's layout
    refused,  // the tree is a release this program must not install (not newer, no version)
  };
  Stage stage;
  std::optional<int> exit_code;
  std::string text;
};

// Unpacks the verified image open at `image` (read from its start, as unsquashfs's standard
// input) with `unsquashfs` (the program: a path, or a name looked up on PATH) into the folder
// "image" inside `folder` (a descriptor of a folder only this process's user can write), and opens
// the install tree in it (`open_image_tree_at`), whose version must be newer than this program's
// and which must hold nothing but the program's layout (`check_image_layout_at`).
// unsquashfs starts inside `folder` itself and is given a relative destination, so no path it
// uses leads through a folder that someone else can change; it ends with this process, however
// that ends.
std::expected<sys::UniqueFd, UnpackFailure> unpack_update_at(const std::string& unsquashfs, int folder,
                                                             int image);

// Nothing when the tree `tree` is newer than this program and than the installed tree
// `installed` (a descriptor; not compared when it is -1 or has no readable version record);
// otherwise why not (the texts of `check_tree_is_newer`).
std::expected<void, std::string> check_update_is_newer_at(int tree, int installed = -1);

}  // namespace update
