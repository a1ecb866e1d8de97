/*
 * Works out the percentage and applies small updates to the shared download record. Callers pass
 * their download id, and an update does nothing once another id holds the record, so an old run
 * cannot disturb a newer one.
 */
#include "update/download/progress.hpp"

#include <algorithm>

namespace update {

ProgressSlot DOWNLOAD_PROGRESS;

std::uint8_t percent_of(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  const double p = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  // Limited before the cast, since a value beyond 255 would not fit the byte; 999 of 1000 gives
  // 99, not 100.
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 100.0));
}

void record_retry_context(ProgressSlot& progress, std::uint64_t download_id, const std::string& error) {
  auto state = panic_guard::lock_recovered(progress, PROGRESS_LOCK_LABEL);
  if (state->download_id != download_id) return;
  state->last_retry_error = error;
  state->last_retry_bytes = state->downloaded;
}

void handle_cancelled(ProgressSlot& progress, std::uint64_t download_id) {
  auto state = panic_guard::lock_recovered(progress, PROGRESS_LOCK_LABEL);
  if (state->download_id != download_id || !state->aborted) return;
  state->done = true;
  state->file_path.reset();
  state->error.reset();
}

bool is_current_download(ProgressSlot& progress, std::uint64_t download_id) {
  // The answer holds only while the lock does, so updates compare the id again under their own
  // lock.
  return panic_guard::lock_recovered(progress, PROGRESS_LOCK_LABEL)->download_id == download_id;
}

}  // namespace update
