#include "update/finish.hpp"

#include <cstdlib>

#include "base/panic_guard.hpp"
#include "update/install_tree.hpp"
#include "update/progress.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// The completed download's path, as the download recorded it; held only for the copy.
std::optional<fs::path> completed_download_path() {
  std::optional<std::string> path;
  {
    auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
    path = state->file_path;
  }
#ifdef TOVRANE_TEST_BUILD
  // End-to-end tests run the installed program as a child process: the download they made is
  // handed to it through its environment.
  if (!path)
    if (const char* image = std::getenv("TOVRANE_TEST_COMPLETED_DOWNLOAD"); image && *image) path = image;
#endif
  if (!path) return std::nullopt;
  return fs::path(*path);
}

}  // namespace

std::expected<UpdateInstallResult, std::string> finish_update_download_impl() {
  auto image = completed_download_path();
  if (!image) return std::unexpected(std::string("No downloaded file found"));
  return install_update_image(*image, running_executable());
}

}  // namespace update
