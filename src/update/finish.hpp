// The page command `finish_update_download`: installs the completed download over the running
// program's install folder (see install.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "update/install.hpp"

namespace update {

// The path of the completed download comes from the download progress record. Rejected with
// "No downloaded file found" when no download has completed, and with
// "Downloaded file not found: {}" when its file is gone; otherwise the install's result.
std::expected<UpdateInstallResult, std::string> finish_update_download_impl();

}  // namespace update
