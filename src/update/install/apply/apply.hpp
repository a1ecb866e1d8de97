// The update copier's work, run as root through pkexec: `tovrane-apply-update SIGNATURE P` with
// the image on its standard input. It trusts neither its arguments nor the folders around them,
// since the user who started it (and any program of that user's) can change them while it runs:
// - it opens no path the user names for the image: the image comes as a descriptor the user
//   opened with the user's own rights (pkexec keeps standard input), its signature as 128
//   hexadecimal digits;
// - P must be the install folder this copier belongs to (the parent of its own bin/), owned by
//   root, and every folder from / down to P, and the copier's own file, root's and writable by
//   no group or other user (whoever may write one of them could put anything at the copier's
//   path); the folders are opened once, one below the other, and every later step goes through
//   those descriptors without following links;
// - P must hold nothing but this program (the layout `cmake --install` makes), with no mount
//   point in it and neither P nor any folder in it writable by group or others (what another
//   user wrote there would count as the program's): an update replaces the whole folder, so
//   anything else in it would be lost. Checked through P's descriptor before anything is copied;
// - a build without a signing key refuses before it looks at what it is handed;
// - installs into P take turns through a root-owned 0600 lock file beside P that nobody else
//   can open, let alone lock;
// - its work folder is a root-owned 0700 folder beside P (where only root writes), used only
//   through its descriptor: the image is copied into it (refused by its size first when too
//   large), the copy verified, and unpacked there by `unsquashfs` started inside it with a
//   relative destination, reading the copy through its descriptor; nothing the user prepared is
//   installed, only what the signed image holds;
// - the image's tree must hold nothing but the program's layout (or every later update would
//   be refused), and its version must be newer than this copier's own and than the installed
//   tree's version record;
// - the copy into P's parent refuses setuid and setgid bits, devices, FIFOs, sockets and links
//   that lead out of the tree, and drops group and other write bits; P keeps its owner, group
//   and mode;
// - of the swapped-out tree, and of the trees killed installs left beside P, only the program's
//   own entries go: anything else (written into P after it was checked) is kept beside P and
//   named on standard output;
// - what it starts (unsquashfs) ends with it, however it ends.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace update::apply {

inline constexpr const char* UNSQUASHFS = "/usr/bin/unsquashfs";

// Replaces the install folder `install_folder` by the tree in the image open at `image`, signed
// by `signature_hex`; the note on what the old tree held besides the program, when it held
// anything. Error: the reason, one line for the user.
std::expected<std::optional<std::string>, std::string> apply_update(
    int image, std::string_view signature_hex, const std::filesystem::path& install_folder);

}  // namespace update::apply
