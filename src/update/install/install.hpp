// Installing a downloaded update: the signed squashfs image is verified, unpacked into a private
// folder, its install tree found, and copied over the running program's install folder (with
// administrator rights through pkexec when that folder's parent is not writable). When a step
// fails the image is handed to the desktop's opener for a manual install, except when its
// signature is bad: then it is deleted unopened. Never restarts the program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/threads.hpp"
#include "update/install/command_capture.hpp"

namespace update {

struct UpdateInstallResult {
  bool auto_installed = false;
  std::string message;
  std::optional<UpdateInstallFailureDetail> failure_detail;
  std::optional<bool> fallback_opened;
  std::optional<std::string> fallback_open_error;
  // After an install: what the old install folder held besides the program (written into it
  // after it was checked), kept beside it rather than deleted, and where.
  std::optional<std::string> kept;
};

nlohmann::ordered_json to_json(const UpdateInstallResult& result);

// Installs the image at `image` over the install folder of `executable` (the path recorded at
// start-up in the program, or why it could not be read). Rejected only when the image is gone ("Downloaded
// file not found:
// {}"); every later failure is a result naming its step. One install runs at a time: a second
// caller waits for the first and then looks at the image afresh.
std::expected<UpdateInstallResult, std::string> install_update_image(
    const std::filesystem::path& image, const std::expected<std::filesystem::path, std::string>& executable);

// Removes what installs of this user that were killed on the way left behind, unless a running
// install uses it: unpack folders in the temporary folder, and hidden copies beside the install
// folder (unfinished new trees, and old trees swapped out but not yet removed), of which only the
// program's own entries go: what else they hold is kept beside the install folder and named on
// the console. Never fails.
void remove_install_leftovers();
// The same on a thread of its own, at the program's start: that thread (none when it cannot start).
threads::JoinHandle spawn_install_leftovers_removal();

// Removes an installer with its resume record and its signature. Never fails.
void remove_installer_files(const std::filesystem::path& image);

}  // namespace update
