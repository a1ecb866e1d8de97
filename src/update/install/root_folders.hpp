// What the update copier runs and replaces as root must be beyond every other user's reach: each
// folder from / down to the install folder belongs to root and may be written by root alone, and
// so does the copier's own file. Whoever may write one of those folders may rename what lies
// below it aside and put anything at its path, so pkexec would run a program of that user's as
// root. Checked by the user's side before pkexec is asked (so no password is asked for a copy
// that must be refused) and by the copier itself.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace update {

// A folder opened from / down, and the folder that holds it.
struct RootHeldFolder {
  sys::UniqueFd parent;
  sys::UniqueFd folder;
};

// Opens `folder` (an absolute path) one folder at a time from /, never through a link, each
// folder above it required to belong to root and be writable by no group or other user. The
// folder itself is opened, not judged. Error: the first folder that fails, and why ("The folder
// {} that holds the install folder must belong to root and be writable by root only", "The
// folder {} above the install folder ...", "Failed to open {}: ...").
std::expected<RootHeldFolder, std::string> open_below_root_folders(const std::filesystem::path& folder);

// Nothing when the update copier of the install folder `install_folder` (a descriptor; shown as
// `shown`) is a regular file of root's that no group or other user may write; its status in
// `status` when given. Otherwise why not.
std::expected<void, std::string> check_root_copier_at(int install_folder, std::string_view shown,
                                                      struct stat* status = nullptr);

}  // namespace update
