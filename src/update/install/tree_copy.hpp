// Copying install trees through directory descriptors: every entry is opened relative to its
// folder's descriptor, never through a symbolic link, so renaming or replacing a folder along the
// way cannot send a write anywhere else (base/folder_tree opens, lists and removes folders the
// same way). The copy refuses what an
// install tree never holds: setuid and setgid bits, devices, FIFOs and sockets, and (when asked)
// symbolic links that lead out of the tree; it writes nothing that group or others may change.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>

namespace update {

struct TreeCopyRules {
  // Links must resolve inside the copied tree: relative, and never climbing above its top.
  bool links_stay_inside = true;
};

// Copies the contents of the folder `from` into the empty folder `to` (both descriptors of
// folders). Files, folders and links only; permission bits are kept without setuid, setgid and
// sticky bits and without group and other write bits, owners are this process's. The first
// refused or failed entry ends the copy with its reason ("Refused bin/x: setuid or setgid bit",
// ...); what was copied until then stays in `to` for the caller to remove.
std::expected<void, std::string> copy_tree_at(int from, int to, const TreeCopyRules& rules);

// Copies what the file `from` holds from its offset to its end into `to`, in the kernel where
// it can; more than `limit` bytes fail with "too large".
std::expected<void, std::string> copy_file_contents(
    int from, int to, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Whether the link target `target`, in a folder `depth` levels below the top of a tree, resolves
// inside the tree: relative, its ".." all leading and no more of them than `depth`.
bool link_stays_inside(const std::string& target, int depth);

}  // namespace update
