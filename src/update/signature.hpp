// The check that an update installer comes from us: a detached Ed25519 signature beside it
// ("<installer>.sig", the 64 signature bytes), verified against the public key this program was
// built with, before anything of the installer is unpacked or run.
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

}  // namespace update
