// Folders worked on through their descriptors: a folder opened inside another without following
// a link, the names a folder holds, and the removal of a whole tree. Every entry is reached
// relative to its folder's descriptor, so renaming or replacing a folder along the way cannot
// send a removal anywhere else.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/unique_fd.hpp"

namespace folder_tree {

// The folder `name` inside the folder `parent`, never through a link; empty (errno set) when it
// cannot be opened.
shell::UniqueFd open_at(int parent, const std::string& name);

// The names in the folder `dir`, without "." and "..", in name order. Error: the system's text.
std::expected<std::vector<std::string>, std::string> names_at(int dir);

// Each level of a removal holds its folder's descriptor while the levels below it go; a tree
// deeper than this is not one the program made, and is left.
inline constexpr int REMOVAL_DEPTH_LIMIT = 64;

// Removes the entry `name` in the folder `parent` with everything in it, read-only folders
// included, never following a link. Missing is not an error. Error: the first failure's text
// ("folders nested too deep" past `depth_limit` levels).
std::expected<void, std::string> remove_at(int parent, const std::string& name,
                                           int depth_limit = REMOVAL_DEPTH_LIMIT);

}  // namespace folder_tree
