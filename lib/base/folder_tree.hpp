// Folders worked on through their descriptors: a folder opened inside another without following
// a link, the names a folder holds, what an entry is and which mount it lies on, and the removal
// of a whole tree. Every entry is reached relative to its folder's descriptor, so renaming or
// replacing a folder along the way cannot send a removal anywhere else, and a removal never
// reaches into another file system mounted inside the tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace folder_tree {

// The folder `name` inside the folder `parent`, never through a link. Error: the errno value.
std::expected<sys::UniqueFd, int> open_at(int parent, const std::string& name);

// The names in the folder `dir`, without "." and "..", in name order. Error: the system's text.
std::expected<std::vector<std::string>, std::string> names_at(int dir);

// An entry as seen in its folder, without following a link.
struct Entry {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  // The mount it lies on. A bind mount of a folder of the same file system has the same device
  // number but a mount of its own, so this is the kernel's mount id (the device number on
  // kernels that give none).
  std::uint64_t mount = 0;
  // Something is mounted here: the entry is the root of another mount.
  bool mount_root = false;
};

// The entry `name` in the folder `dir` (the empty name: `dir` itself). Error: the errno value.
std::expected<Entry, int> look_at(int dir, const std::string& name);

// Each level of a removal holds its folder's descriptor while the levels below it go; a tree
// deeper than this is not one the program made, and is left.
inline constexpr int REMOVAL_DEPTH_LIMIT = 64;

// Removes the entry `name` in the folder `parent` with everything in it, read-only folders
// included, never following a link and never entering another mount: a mount point inside the
// tree (or the entry itself being one) is left with what it holds. What can go goes; missing is
// not an error. Error: the first failure's text ("folders nested too deep" past `depth_limit`
// levels, "{name} is a mount point").
std::expected<void, std::string> remove_at(int parent, const std::string& name,
                                           int depth_limit = REMOVAL_DEPTH_LIMIT);

}  // namespace folder_tree
