// The update copier's work, run as root through pkexec: `tovrane-apply-update IMAGE P`. It
// trusts neither its arguments nor the folders around them, since the user who started it
// (and any program of that user's) can change them while it runs:
// - P must be the install folder this copier belongs to (the parent of its own bin/), owned by
//   root, inside a folder owned by root that nobody else can write; both are opened once, and
//   every later step goes through those descriptors without following links;
// - the image (IMAGE, with its signature IMAGE.sig) is copied into a root-owned 0700 folder
//   from one open descriptor and verified there, then unpacked there: nothing the user
//   prepared is installed, only what the signed image holds;
// - the image's version must be newer than this copier's own (the installed one);
// - the copy into P's parent refuses setuid and setgid bits, devices, FIFOs, sockets and links
//   that lead out of the tree.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace update::apply {

// Where the root-owned work folder is made: a folder that only root can rename entries of.
inline constexpr const char* WORK_BASE = "/tmp";
inline constexpr const char* UNSQUASHFS = "/usr/bin/unsquashfs";

// Replaces the install folder `install_folder` by the tree in the signed image `image`.
// Error: the reason, one line for the user.
std::expected<void, std::string> apply_update(const std::filesystem::path& image,
                                              const std::filesystem::path& install_folder);

}  // namespace update::apply
