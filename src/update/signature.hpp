// The check that an update installer comes from us: a detached Ed25519 signature beside it
// ("<installer>.sig", the 64 signature bytes), verified against the public key this program was
// built with, before anything of the installer is unpacked or run.
//
// What is unpacked must be the very bytes that were verified, even when the download's file is
// replaced or written again meanwhile: the installer is opened once, copied from that descriptor
// into the caller's private folder and the copy, which nobody else writes, is verified. The copy
// is what gets unpacked.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace update {

// The signature file of an installer: its path with ".sig" appended.
std::filesystem::path signature_path_for(const std::filesystem::path& installer);

// Nothing when `<installer>.sig` is a valid signature of the installer's bytes by the build's
// key; otherwise why not ("Missing signature: ...", "Invalid signature: ...", ...). A build
// without a key refuses every installer.
std::expected<void, std::string> verify_installer_signature(const std::filesystem::path& installer);

// Nothing when this build has a key to verify installers with; otherwise "This build has no
// update signing key; installers cannot be verified".
std::expected<void, std::string> check_signing_key();

struct InstallerCheckError {
  std::string text;
  // The bytes are not ours (bad, missing or unusable signature), as opposed to a local fault
  // such as a full disk while copying.
  bool rejected = false;
};

// The 64 bytes of an Ed25519 signature.
using Signature = std::array<unsigned char, 64>;

// A signature as 128 hexadecimal digits (how the copier takes it on its command line), and back.
std::string signature_to_hex(const Signature& signature);
std::optional<Signature> signature_from_hex(std::string_view hex);

// The largest installer copied: an install tree is a few hundred megabytes.
inline constexpr std::uint64_t INSTALLER_LIMIT = std::uint64_t(8) << 30;

// The file name of the private copy inside the caller's folder.
inline constexpr const char* VERIFIED_INSTALLER_NAME = "installer.squashfs";

// Copies the regular file open at `installer` (from its start) into the folder `private_folder`
// (a descriptor) as VERIFIED_INSTALLER_NAME, a new 0600 file, and verifies the copy against
// `signature`. A file larger than INSTALLER_LIMIT is refused by its size before anything is
// copied. Returns the copy, open for reading. `private_folder` must be writable by this process
// only.
std::expected<sys::UniqueFd, InstallerCheckError> copy_verified_installer_at(int installer,
                                                                             int private_folder,
                                                                             const Signature& signature);

struct VerifiedInstaller {
  std::filesystem::path path;  // the copy
  sys::UniqueFd file;          // the copy, open for reading
  Signature signature;
};

// Reads `<installer>.sig`, opens `installer` once (never through a link, regular files only)
// and copies it into `private_folder` as `copy_verified_installer_at` does.
std::expected<VerifiedInstaller, InstallerCheckError> copy_verified_installer(
    const std::filesystem::path& installer, const std::filesystem::path& private_folder);

}  // namespace update
