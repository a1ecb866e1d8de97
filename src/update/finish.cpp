#include "update/finish.hpp"

#include <cstdlib>
#include <mutex>

#include "update/install_tree.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

std::mutex COMPLETED_LOCK;
std::optional<fs::path> COMPLETED;

std::optional<fs::path> completed_download_path() {
  std::lock_guard lock(COMPLETED_LOCK);
#ifdef TOVRANE_TEST_BUILD
  // End-to-end tests run the installed program as a child process: the download they made is
  // handed to it through its environment.
  if (!COMPLETED)
    if (const char* image = std::getenv("TOVRANE_TEST_COMPLETED_DOWNLOAD"); image && *image) return fs::path(image);
#endif
  return COMPLETED;
}

}  // namespace

std::expected<UpdateInstallResult, std::string> finish_update_download_impl() {
  auto image = completed_download_path();
  if (!image) return std::unexpected(std::string("No downloaded file found"));
  // An unreadable executable path leaves nothing to locate: the install fails at that step.
  auto executable = running_executable();
  return install_update_image(*image, executable ? *executable : fs::path());
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_completed_download(const fs::path& image) {
  std::lock_guard lock(COMPLETED_LOCK);
  COMPLETED = image;
}
}  // namespace testing
#endif

}  // namespace update
