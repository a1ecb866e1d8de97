// What an install folder may hold. An update replaces the whole install folder, so it is sound
// only for a folder that holds nothing but this program: what `cmake --install` lays out there,
// each of these entries with everything in it, and the folders on the way to them. Anything else
// (another program's files in a shared prefix such as /usr/local or ~/.local) would be deleted by
// an update; a tree inside an update image is held to the same layout.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace update {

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

// Where an entry lies in the layout of an install folder.
enum class Place {
  own,     // one of the program's own entries, or inside one
  on_way,  // a folder that leads to some of them (bin, share/icons/hicolor, ...)
  other,   // not the program's: another program's file
};

// Where the entry at `relative` (inside an install folder) lies.
Place place_of(std::string_view relative);

// Nothing when the install folder `tree` (a descriptor) may be replaced by an update: it holds
// only the entries above and the folders on their way, all on its own mount (no mount point in
// it, nor is it one), every folder in it belongs to `owner` when that is given (so the old tree
// can be removed once swapped out), and neither it nor any folder in it may be written by group
// or others. Otherwise why not, naming the folder as `shown` and saying how to update instead.
std::expected<void, std::string> check_own_install_folder_at(int tree, std::string_view shown,
                                                             std::optional<uid_t> owner);

// Nothing when the tree `tree` inside an update image holds only the entries above and the
// folders on their way, so the update it makes can itself be updated; otherwise "The update holds
// other software ({entry})", checked before anything is copied.
std::expected<void, std::string> check_image_layout_at(int tree);

// The same check of the install folder at `install_folder`, opened without following a link.
std::expected<void, std::string> check_own_install_folder(const std::filesystem::path& install_folder,
                                                          std::optional<uid_t> owner);

}  // namespace update
