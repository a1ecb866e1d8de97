// The check that an update installer comes from us: a detached Ed25519 signature beside it
// ("<installer>.sig", the 64 signature bytes), verified against the public key this program was
// built with, before anything of the installer is unpacked or run.
//
// What is unpacked must be the very bytes that were verified, even when the download's file is
// replaced or written again meanwhile: `copy_verified_installer` opens the installer once,
// copies it from that descriptor into the caller's private folder and verifies the copy, which
// nobody else writes. The copy is what gets unpacked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace update {

// The signature file of an installer: its path with ".sig" appended.
std::filesystem::path signature_path_for(const std::filesystem::path& installer);

// Nothing when `<installer>.sig` is a valid signature of the installer's bytes by the build's
// key; otherwise why not ("Missing signature: ...", "Invalid signature: ...", ...). A build
// without a key refuses every installer.
std::expected<void, std::string> verify_installer_signature(const std::filesystem::path& installer);

struct InstallerCheckError {
  std::string text;
  // The bytes are not ours (bad, missing or unusable signature), as opposed to a local fault
  // such as a full disk while copying.
  bool rejected = false;
};

// The file name of the private copy inside the caller's folder.
inline constexpr const char* VERIFIED_INSTALLER_NAME = "installer.squashfs";

// Opens `installer` once (never through a link, regular files only), copies it from that
// descriptor into `private_folder` as VERIFIED_INSTALLER_NAME with its signature beside it
// (both new files, 0600), and verifies the copy. Returns the copy's path. `private_folder` must
// be writable by this process only.
std::expected<std::filesystem::path, InstallerCheckError> copy_verified_installer(
    const std::filesystem::path& installer, const std::filesystem::path& private_folder);

}  // namespace update
