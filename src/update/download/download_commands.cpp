/*
 * Starts, polls and aborts the installer download on behalf of the page. A start checks the
 * address, derives the file name, looks for resumable bytes, resets DOWNLOAD_PROGRESS under its
 * lock and hands the work to a pool task that runs download_file. Polling copies that same record,
 * and aborting signals the cancel sender stored in it. The download_id ties a task to its start:
 * each start raises it, and a task whose number is no longer current leaves the record alone.
 */
#include "update/download/download_commands.hpp"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "common/try.hpp"
#include "update/config.hpp"
#include "update/download/download.hpp"
#include "update/download/download_files.hpp"
#include "update/download/download_source.hpp"
#include "update/download/progress.hpp"
#include "update/download/url.hpp"

namespace update {
namespace {

// One download at a time: the task holds it for its whole run of download_file.
std::mutex DOWNLOAD_TASK_LOCK;

// Empty pieces are skipped, so "/rel/app.pkg/" gives "app.pkg" and "///" gives nothing.
std::optional<std::string> last_nonempty_piece(std::string_view text) {
  std::optional<std::string> found;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) found = std::string(piece);
    if (slash == std::string_view::npos) return found;
    start = slash + 1;
  }
}

// "scheme:" followed by something other than "/" (data:, mailto:): an address with no path
// segments at all.
bool cannot_be_a_base(std::string_view url) {
  // A bare "host:8080/app.pkg" also counts, because "host" has the form of a scheme and no slash
  // follows the colon.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return !url.substr(colon + 1).starts_with('/');
}

// The stored source's tag for this very address, when it is a strong one.
std::optional<std::string> expected_tag_for(std::string_view url) {
  auto locked = DOWNLOAD_SOURCE.lock();
  if (locked.was_poisoned) return std::nullopt;
  const auto& source = *locked.guard;
  // The match is on the exact text of the address, since a tag kept for another address says
  // nothing about this file. With no tag, validation relies on the one in the resume record.
  if (!source || source->url != url || !source->etag) return std::nullopt;
  return normalize_strong_etag(source->etag);
}

void run_download_task(std::string url, std::string file_name, std::optional<std::string> etag,
                       CancelReceiver cancel, std::uint64_t expected_size, std::uint64_t download_id) {
  auto task = panic_guard::catch_unwind_future_result(
      "update download task", [&]() -> std::expected<std::monostate, std::string> {
        std::lock_guard one_at_a_time(DOWNLOAD_TASK_LOCK);
        TRY(download_file(url, file_name, etag, DOWNLOAD_PROGRESS, cancel, expected_size, download_id));
        return std::monostate{};
      });
  auto outcome = task();
  if (outcome) return;
  auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
  // A newer start has already reset the record for itself, and an error from this older task would
  // mark that download as done.
  if (state->download_id != download_id) return;
  state->error = outcome.error();
  state->done = true;
}

}  // namespace

// The two error fields differ when unset: "error" is present as null, while "last_retry_error" is
// left out.
nlohmann::ordered_json to_json(const PollProgressResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["downloaded"] = r.downloaded;
  j["total"] = r.total;
  j["percent"] = r.percent;
  j["done"] = r.done;
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  j["attempt"] = r.attempt;
  if (r.last_retry_error) j["last_retry_error"] = *r.last_retry_error;
  j["last_retry_bytes"] = r.last_retry_bytes;
  j["aborted"] = r.aborted;
  j["resume_offset"] = r.resume_offset;
  return j;
}

std::expected<std::string, std::string> download_file_name(std::string_view url) {
  std::optional<std::string> name;
  if (auto parts = parse_url(url)) {
    // A URL whose path cannot hold segments (no "//" authority, such as data:) has no file.
    if (!url.substr(parts->scheme.size()).starts_with("://")) return std::unexpected("Invalid download URL");
    name = last_nonempty_piece(parts->path);
  } else if (cannot_be_a_base(url)) {
    return std::unexpected("Invalid download URL");
  } else {
    // Text that parse_url rejects can still name a file once its query or fragment is cut:
    // "rel/app.pkg?x=1" gives "app.pkg".
    auto end = url.find_first_of("#?");
    name = last_nonempty_piece(url.substr(0, end));
  }
  if (!name) return std::unexpected("Invalid download URL");
  // The name is joined to the updates folder, so it must not climb out of it. The explicit length
  // 3 keeps the NUL in the search set; a NUL inside the name would cut the path short in system
  // calls.
  if (*name == "." || *name == ".." || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::unexpected("Invalid download URL filename");
  return *name;
}

bool is_allowed_download_url(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return false;
  {
    auto locked = DOWNLOAD_SOURCE.lock();
    if (!locked.was_poisoned && *locked.guard && !(*locked.guard)->url.empty() && (*locked.guard)->url == url)
      return true;
  }
  const UpdateConfig cfg = config();
  const std::string host = ascii_lower(parts->host);
  // Host and port must both match a configured base that is itself https, so a base set to plain
  // http admits nothing. Only the host is compared without regard to case.
  for (const std::string* base : {&cfg.china_base, &cfg.bucket_base, &cfg.api_base, &cfg.web_base}) {
    auto origin = parse_url(*base);
    if (origin && origin->scheme == "https" && ascii_lower(origin->host) == host &&
        origin->port == parts->port)
      return true;
  }
  return false;
}

std::expected<void, std::string> start_update_download_impl(std::string_view url,
                                                            std::uint64_t expected_size) {
  if (!is_allowed_download_url(url)) return std::unexpected("Invalid download URL");
  const auto name = TRY(download_file_name(url));
  const auto target = update_download_dir() / name;

  // The disk is read before the progress lock is taken, so polls do not wait for it.
  const auto etag = expected_tag_for(url);
  const auto partial = validate_local_partial(target, url, etag);
  auto channel = new_cancel_channel();

  std::uint64_t download_id = 0;
  {
    auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
    // Refusing comes before any change, so the record and a running download stay as they were.
    if (state->installs_running > 0) return std::unexpected(std::string(DOWNLOAD_WHILE_INSTALLING));
    if (state->cancel_tx) {
      CancelSender previous = std::move(*state->cancel_tx);
      state->cancel_tx.reset();
      if (previous.receiver_alive()) previous.cancel();
    }
    state->error.reset();
    state->file_path.reset();
    state->last_retry_error.reset();
    state->downloaded = state->total = state->last_retry_bytes = state->resume_offset = 0;
    state->attempt = 0;
    state->percent = 0;
    state->done = state->aborted = false;
    // Raised under the same lock that cancels the previous sender, so no poll sees the new number
    // with the old figures.
    state->download_id += 1;
    state->cancel_tx = std::move(channel.sender);
    if (!partial) {
      state->total = expected_size;
    } else {
      state->downloaded = partial->local_len;
      // The total never falls below what is on disk: 300 saved bytes with no recorded total give
      // 1000 when 1000 is expected, but 300 when the expected size is 0.
      state->total = std::max(partial->local_len, partial->total_size.value_or(expected_size));
      state->percent = percent_of(state->downloaded, state->total);
      state->resume_offset = partial->local_len;
    }
    download_id = state->download_id;
  }

  // The task gets its own copy of the address, because the view belongs to the caller and may be
  // gone before the task runs.
  auto spawned =
      blocking_pool::spawn([url = std::string(url), name = name, etag, cancel = std::move(channel.receiver),
                            expected_size, download_id]() mutable {
        run_download_task(std::move(url), std::move(name), std::move(etag), std::move(cancel), expected_size,
                          download_id);
      });
  // No task exists to finish the record, so it is closed here; otherwise polls would show a
  // download that never ends. The start still returns success, and the page learns of the failure
  // by polling.
  if (!spawned) {
    auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
    if (state->download_id == download_id) {
      state->error = fmt::format("update download task failed unexpectedly: {}", spawned.error());
      state->done = true;
    }
  }
  return {};
}

// Copying under one lock keeps the figures from the same moment.
PollProgressResult poll_update_download_progress() {
  auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
  PollProgressResult r;
  r.downloaded = state->downloaded;
  r.total = state->total;
  r.percent = state->percent;
  r.done = state->done;
  r.error = state->error;
  r.attempt = state->attempt;
  r.last_retry_error = state->last_retry_error;
  r.last_retry_bytes = state->last_retry_bytes;
  r.aborted = state->aborted;
  r.resume_offset = state->resume_offset;
  return r;
}

// The flag is set even when nothing is running; the next start clears it.
void abort_update_download() {
  auto state = panic_guard::lock_recovered(DOWNLOAD_PROGRESS, PROGRESS_LOCK_LABEL);
  state->aborted = true;
  if (state->cancel_tx && state->cancel_tx->receiver_alive()) state->cancel_tx->cancel();
}

}  // namespace update
