// The page command `finish_update_download`: installs the completed download over the running
// program's install folder (see install.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "update/install/install.hpp"

namespace update {

// Refusal while the download is still under way: the file is not complete, and the download
// would go on writing it during the install.
inline constexpr const char* INSTALL_WHILE_DOWNLOADING =
    "Cannot install the update while its download is running";

// The path of the completed download comes from the download progress record. Rejected with
// INSTALL_WHILE_DOWNLOADING while a download runs, "No downloaded file found" when no
// download has completed, and with "Downloaded file not found: {}" when its file is gone;
// otherwise the install's result. No download can start until the install has ended.
std::expected<UpdateInstallResult, std::string> finish_update_download_impl();

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Takes the file at `path` as the completed download whenever the program has none of its own
// (empty: back to none).
void set_completed_download(std::string path);
}  // namespace testing
#endif

}  // namespace update
