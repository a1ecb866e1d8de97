// The page command `finish_update_download`: installs the completed download over the running
// program's install folder (see install.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "update/install.hpp"

namespace update {

// Rejected with "No downloaded file found" when no download has completed, and with
// "Downloaded file not found: {}" when its file is gone; otherwise the install's result.
std::expected<UpdateInstallResult, std::string> finish_update_download_impl();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Records `image` as the completed download, as a finished download would.
void set_completed_download(const std::filesystem::path& image);
}  // namespace testing
#endif

}  // namespace update
