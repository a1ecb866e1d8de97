#include "update/install/finish.hpp"

#include <mutex>
#include <utility>

#include "base/panic_guard.hpp"
#include "common/scope_exit.hpp"
#include "common/try.hpp"
#include "update/download/progress.hpp"
#include "update/install/running_executable.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

#ifdef TOVRANE_TEST_BUILD
std::mutex TEST_DOWNLOAD_MUTEX;
std::optional<std::string> TEST_DOWNLOAD;

std::optional<std::string> test_download() {
  std::lock_guard lock(TEST_DOWNLOAD_MUTEX);
  return TEST_DOWNLOAD;
}
#endif

// Claims the completed download for an install: its path as the download recorded it, with the
// install counted in the progress record so that no download starts until it ends. None when
// nothing was downloaded; the refusal when a download is still under way.
std::expected<std::optional<fs::path>, std::string> claim_completed_download() {
  auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
  if (download_running(*state)) return std::unexpected(std::string(INSTALL_WHILE_DOWNLOADING));
  std::optional<std::string> path = state->file_path;
#ifdef TOVRANE_TEST_BUILD
  // End-to-end tests run the installed program as a child process: the download they made
  // stands in for one of its own.
  if (!path) path = test_download();
#endif
  if (!path) return std::nullopt;
  state->installs_running += 1;
  return fs::path(*path);
}

void release_claim() {
  auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
  state->installs_running -= 1;
}

}  // namespace

std::expected<UpdateInstallResult, std::string> finish_update_download_impl() {
  auto image = TRY(claim_completed_download());
  if (!image) return std::unexpected(std::string("No downloaded file found"));
  const sys::ScopeExit release(release_claim);
  return install_update_image(*image, running_executable());
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_completed_download(std::string path) {
  std::lock_guard lock(TEST_DOWNLOAD_MUTEX);
  TEST_DOWNLOAD = path.empty() ? std::nullopt : std::optional(std::move(path));
}
}  // namespace testing
#endif

}  // namespace update
