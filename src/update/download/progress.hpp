// The one process-wide record of the installer download, which the page polls: its fields,
// the percent rule, and the small updates the download engine, the download commands and the
// installation share. Every access locks `DOWNLOAD_PROGRESS` through the poison-recovering
// lock with the label "update download progress" and holds it only for a copy or an update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/poison_mutex.hpp"
#include "update/download/cancel.hpp"

namespace update {

struct DownloadProgressState {
  std::optional<std::string> error;
  std::optional<std::string> file_path;
  std::optional<std::string> last_retry_error;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t last_retry_bytes = 0;
  std::uint64_t resume_offset = 0;
  std::uint64_t download_id = 0;
  std::optional<CancelSender> cancel_tx;
  std::uint32_t attempt = 0;
  bool done = false;
  bool aborted = false;
  std::uint8_t percent = 0;
  // Installs under way (never sent to the page): no download starts while one runs, since it
  // would rewrite the file being installed.
  std::uint32_t installs_running = 0;
};

// Whether the current download is still under way (started and not done).
inline bool download_running(const DownloadProgressState& state) {
  return state.download_id > 0 && !state.done;
}

using ProgressSlot = panic_guard::Mutex<DownloadProgressState>;

extern ProgressSlot DOWNLOAD_PROGRESS;

inline constexpr const char* PROGRESS_LOCK_LABEL = "update download progress";

// 0 when `total` is 0; else downloaded / total * 100, limited to 0..100, fraction dropped.
std::uint8_t percent_of(std::uint64_t downloaded, std::uint64_t total);

// Under the lock, only for the current download: the retry's text and the bytes held then.
void record_retry_context(ProgressSlot& progress, std::uint64_t download_id, const std::string& error);
// Under the lock, only for the current download that the page aborted: done, no error.
void handle_cancelled(ProgressSlot& progress, std::uint64_t download_id);
bool is_current_download(ProgressSlot& progress, std::uint64_t download_id);

}  // namespace update
