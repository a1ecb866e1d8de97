/*
 * Fetches one file over HTTP in a bounded retry loop. download_file prepares the folder and the
 * client, then run() calls attempt() until an Outcome ends the loop: NextAttempt goes round again,
 * Finished and Failed return, LeaveLoop falls through to the closing error. An attempt measures
 * the bytes on disk, may confirm a seemingly whole file with HEAD, and otherwise sends a GET whose
 * status leads to accept, resumed or unsatisfiable. Attempts share last_error_, the text for retry
 * reports, and expected_etag_, the tag that saved bytes must match.
 */
#include "update/download/download.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/console.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "update/config.hpp"
#include "update/download/content_range.hpp"
#include "update/download/download_files.hpp"
#include "update/download/download_run.hpp"
#include "update/download/download_source.hpp"
#include "update/download/github_auth.hpp"
#include "update/download/release_lookup.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

bool retryable_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

std::expected<void, std::string> DownloadRun::run() {
  for (int counter = 0; counter < MAX_DOWNLOAD_ATTEMPTS;) {
    const int n = counter++;
    // The back-off begins as the failed attempt ends: a cancellation from then on ends it (the
    // wait returns at once when it came before), while a download that was superseded stops here.
    if (n == 0 || !cancel_.cancelled()) {
      if (stopped()) return cancelled();
    }
    if (n > 0) {
      // The pause doubles with each retry and stops growing at n = 5: the factors are 2, 4, 8, 16,
      // 32, 32, 32, and backoff_cap limits each product. The console line works out its own
      // seconds and shows 2, 4, 8, 16, 30, 30, 30.
      const int exponent = std::min(n, 5);
      const auto pause = std::min(t_.backoff_unit * (1 << exponent), t_.backoff_cap);
      console::out("⏳ Retry {} after {}s...", n, std::min(1 << exponent, 30));
      if (cancel_.wait_for(pause)) {
        console::err("⚠️  Download cancelled during retry backoff");
        return cancelled();
      }
      // A newer download may have taken over during the pause, so this is checked again before the
      // file or the server is touched.
      if (stopped()) return cancelled();
    }
    attempt_no_ = static_cast<std::uint32_t>(n + 1);
    Outcome outcome = attempt();
    if (std::holds_alternative<NextAttempt>(outcome)) continue;
    if (std::holds_alternative<Finished>(outcome)) return {};
    if (auto* failed = std::get_if<Failed>(&outcome)) return std::unexpected(std::move(failed->text));
    break;  // LeaveLoop
  }
  // Without fatal_, whatever bytes and record are still on disk stay there, so a later start for
  // the same address can try to resume them.
  if (fatal_) remove_partial_and_resume_record(target_);
  return std::unexpected(fmt::format("Download failed after {} of {} attempts: {}", attempt_no_,
                                     MAX_DOWNLOAD_ATTEMPTS, last_error_));
}

bool DownloadRun::stopped() {
  return cancel_.cancelled() || !is_current_download(progress_, id_);
}

std::expected<void, std::string> DownloadRun::cancelled() {
  handle_cancelled(progress_, id_);
  return {};
}

// Reads last_error_, so callers set that first; otherwise the record would show the text of an
// earlier failure.
void DownloadRun::retry_report() {
  record_retry_context(progress_, id_, last_error_);
}

http::Request DownloadRun::request(bool head) const {
  http::Request r;
  r.method = head ? http::Request::Method::head : http::Request::Method::get;
  r.url = url_;
  if (!head) r.headers.push_back("Accept: application/octet-stream");
  with_github_auth(r.headers, url_);
  return r;
}

// The file is measured afresh each time, because the attempt before may have added bytes and so
// moved the resume offset.
Outcome DownloadRun::attempt() {
  std::optional<LocalPartial> partial = validate_local_partial(target_, url_, expected_etag_);
  std::uint64_t offset = 0;
  if (!partial) {
    remove_partial_and_resume_record(target_);
  } else {
    // From here a non-zero offset comes with a tag: the expected one, which validate_local_partial
    // has matched, or else the record's own. resumed() cannot accept a partial answer without it.
    if (!expected_etag_) expected_etag_ = partial->etag;
    offset = partial->local_len;
  }
  if (partial && looks_complete(*partial)) {
    auto verified = verify_complete(partial, offset);
    if (verified) return *verified;
  }
  return get(partial, offset);
}

// A page_size_ of 0 sets no constraint, but then the record must hold a total. With 100 bytes on
// disk, page size 100 and no recorded total, the answer is yes; with page size 0 and no total, or
// page size 100 and a recorded 120, it is no.
bool DownloadRun::looks_complete(const LocalPartial& p) const {
  const std::uint64_t s = page_size_;
  const std::uint64_t total = p.total_size.value_or(s);
  return (s == 0 || p.local_len == s) && (s != 0 || p.total_size.has_value()) && p.local_len == total;
}

// Gives the exchange once its headers are in, or an Outcome that the caller returns as it is: the
// failure or cancellation has by then been logged and reported.
std::variant<std::unique_ptr<http::Exchange>, Outcome> DownloadRun::send_for_headers(
    const http::Request& request, std::chrono::milliseconds wait, const HeaderWaitTexts& texts) {
  auto x = client_.send(request, &cancel_);
  if (!x) {
    last_error_ = x.error();
    console::err("⚠️  {}: {}", texts.failed, last_error_);
    retry_report();
    return NextAttempt{};
  }
  switch ((*x)->await_headers(http::Clock::now() + wait)) {
    case http::Wait::cancelled:
      console::err("⚠️  {}", texts.cancelled);
      cancelled();
      return Finished{};
    case http::Wait::failed:
      last_error_ = format_err((*x)->failure());
      console::err("⚠️  {}: {}", texts.failed, last_error_);
      retry_report();
      return NextAttempt{};
    case http::Wait::deadline:
      last_error_ = texts.timed_out_error;
      console::err("⚠️  {}", texts.timed_out);
      retry_report();
      return NextAttempt{};
    case http::Wait::ready:
      break;
  }
  return std::move(*x);
}

// An empty result means "go on with a GET". partial and offset are references because a mismatch
// must clear both: a leftover offset would make get() ask for the tail of a file just deleted.
std::optional<Outcome> DownloadRun::verify_complete(std::optional<LocalPartial>& partial,
                                                    std::uint64_t& offset) {
  auto sent = send_for_headers(
      request(true), t_.head_answer,
      {.failed = "HEAD verification failed",
       .cancelled = "Download cancelled during completion check",
       .timed_out_error = fmt::format("Response timeout: server did not answer HEAD within {} seconds",
                                      NOMINAL_RESPONSE_SECONDS),
       .timed_out = "HEAD verification timed out"});
  if (auto* outcome = std::get_if<Outcome>(&sent)) return *outcome;
  const auto& x = std::get<std::unique_ptr<http::Exchange>>(sent);
  const auto& response = x->response();
  const long status = response.status;
  if (status >= 200 && status <= 299) {
    auto server_tag = response_etag(response);
    auto size = content_length_header(response);
    if (server_tag && *server_tag == partial->etag && (!size || *size == partial->local_len)) {
      console::err("✅ Verified existing complete download on disk ({} bytes)", partial->local_len);
      mark_complete(partial->local_len);
      return Finished{};
    }
    console::err("⚠️  Existing file failed HEAD verification; re-downloading");
    remove_partial_and_resume_record(target_);
    expected_etag_ = server_tag;
    partial.reset();
    offset = 0;
    return std::nullopt;
  }
  if (status == 404) {
    remove_partial_and_resume_record(target_);
    return Failed{fmt::format("HTTP 404 Not Found: {}", url_)};
  }
  if (retryable_status(status)) {
    last_error_ = fmt::format("HTTP {} - {}", http::status_text(status), url_);
    retry_report();
    return NextAttempt{};
  }
  // Other statuses, such as 405 from a server that refuses HEAD, prove nothing, so the partial
  // stays. The GET then asks for a range starting at the file's end, and unsatisfiable() can
  // confirm the file from a 416.
  return std::nullopt;
}

Outcome DownloadRun::get(const std::optional<LocalPartial>& partial, std::uint64_t offset) {
  http::Request r = request(false);
  if (offset > 0) {
    // With 500 bytes on disk (positions 0 to 499) this is "bytes=500-", everything from the first
    // absent byte. If-Range asks the server to send the whole file with 200 when its tag differs,
    // instead of a tail that does not fit.
    r.headers.push_back(fmt::format("Range: bytes={}-", offset));
    if (expected_etag_) r.headers.push_back(fmt::format("If-Range: {}", *expected_etag_));
    const std::uint64_t total = partial && partial->total_size ? *partial->total_size : page_size_;
    console::err("↩️  Resuming at byte {} of {} ({}%)", offset, total, percent_of(offset, total));
  }
  auto sent = send_for_headers(
      r, t_.response_headers,
      {.failed = fmt::format("Download attempt {} failed", attempt_no_),
       .cancelled = "Download cancelled while waiting for server response",
       .timed_out_error = fmt::format("Response timeout: server did not respond within {} seconds",
                                      NOMINAL_RESPONSE_SECONDS),
       .timed_out = fmt::format("Download attempt {} timed out waiting for headers", attempt_no_)});
  if (auto* outcome = std::get_if<Outcome>(&sent)) return *outcome;
  auto& x = std::get<std::unique_ptr<http::Exchange>>(sent);
  const auto& response = x->response();
  const long status = response.status;
  if ((status < 200 || status > 299) && status != 416) {
    const std::string message = status == 404 ? fmt::format("HTTP 404 Not Found - {}", url_)
                                              : fmt::format("HTTP {} - {}", http::status_text(status), url_);
    last_error_ = message;
    console::err("⚠️  Download attempt {} failed: {}", attempt_no_, message);
    if (status == 404) return Failed{fmt::format("HTTP 404 Not Found: {}", url_)};
    if (retryable_status(status)) {
      retry_report();
      return NextAttempt{};
    }
    return LeaveLoop{};
  }

  const auto response_tag = response_etag(response);
  std::optional<std::string> content_range = response.header("content-range");
  if (content_range && !is_visible_ascii(*content_range)) content_range.reset();

  if (status == 416) return unsatisfiable(offset, partial.has_value(), response_tag, content_range);
  if (status == 206) return resumed(*x, offset, response_tag, content_range);
  // Another success status is taken as carrying the whole file, so the old bytes and record go
  // before the body is accepted from offset 0, and its tag becomes the expected one.
  if (offset > 0) console::err("⚠️  Server ignored the resume range; restarting the download");
  remove_partial_and_resume_record(target_);
  expected_etag_ = response_tag;
  return accept(*x, 0, content_length_header(x->response()), false);
}

Outcome DownloadRun::unsatisfiable(std::uint64_t offset, bool had_partial,
                                   const std::optional<std::string>& response_tag,
                                   const std::optional<std::string>& content_range) {
  auto total = content_range ? parse_unsatisfied_total(*content_range) : std::nullopt;
  if (offset > 0 && total && *total == offset && had_partial && expected_etag_ && response_tag &&
      *response_tag == *expected_etag_) {
    console::out("✅ Verified complete download via 416 Content-Range ({} bytes)", offset);
    mark_complete(offset);
    return Finished{};
  }
  expected_etag_ = response_tag;
  console::err("⚠️  The saved partial download no longer matches the server's file");
  return restart_next_attempt("The saved partial download no longer matches the server's file");
}

Outcome DownloadRun::resumed(http::Exchange& x, std::uint64_t offset,
                             const std::optional<std::string>& response_tag,
                             const std::optional<std::string>& content_range) {
  auto range = content_range ? parse_content_range(*content_range) : std::nullopt;
  // The body must begin exactly at the offset: appending "bytes 400-999/1000" to 500 saved bytes
  // would repeat 100 of them. At offset 0 no range was requested, so a 206 never matches there.
  const bool start_matches = range && offset > 0 && range->start == offset;
  if (expected_etag_ && start_matches && response_tag && *response_tag == *expected_etag_) {
    std::optional<std::uint64_t> known_total = range->total;
    if (!known_total) {
      // The Content-Length of a 206 covers just the part sent, so the offset is added: 600 on disk
      // plus 400 to come gives 1000. A sum that would overflow is held at the largest value
      // instead of wrapping to a small total.
      if (auto length = content_length_header(x.response()))
        known_total = *length > std::numeric_limits<std::uint64_t>::max() - offset
                          ? std::numeric_limits<std::uint64_t>::max()
                          : offset + *length;
    }
    return accept(x, offset, known_total, true);
  }
  std::string error;
  if (start_matches && !response_tag) {
    console::err("⚠️  206 response omitted a strong ETag; restarting instead of splicing");
    error = "The partial response could not be verified against the original file";
  } else if (start_matches) {
    console::err(
        "⚠️  The file on the server changed since the update check; restarting the download instead of splicing two versions together");
    error = "The file on the server changed since the update check";
  } else {
    console::err("⚠️  206 Content-Range mismatch ({} for offset {}); restarting",
                 debug_optional(content_range), offset);
    error = "The server returned an unexpected Content-Range for resume";
  }
  expected_etag_ = response_tag;
  return restart_next_attempt(std::move(error));
}

// With the file and its record gone, the next attempt() finds no partial, sends no Range and
// starts at byte 0.
Outcome DownloadRun::restart_next_attempt(std::string error) {
  remove_partial_and_resume_record(target_);
  last_error_ = std::move(error);
  retry_report();
  return NextAttempt{};
}

std::expected<void, std::string> download_file(const std::string& url, const std::string& file_name,
                                               const std::optional<std::string>& expected_etag,
                                               ProgressSlot& progress, const CancelReceiver& cancel,
                                               std::uint64_t expected_size, std::uint64_t download_id) {
  // This run may have waited behind another download and been replaced meanwhile. It has to stop
  // before the cleanup below, which would delete a newer download's partial saved under another
  // name.
  if (cancel.cancelled() || !is_current_download(progress, download_id)) {
    handle_cancelled(progress, download_id);
    return {};
  }
  const fs::path dir = update_download_dir();
  if (auto prepared = ensure_private_dir(dir); !prepared)
    return std::unexpected(fmt::format("Failed to prepare update directory: {}", prepared.error()));
  cleanup_stale_downloads(dir, file_name);
  const UpdateConfig cfg = config();
  auto client =
      http::Client::create(client_options(cfg, cfg.timings.download_connect, cfg.timings.download_total));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
  DownloadRun run(url, dir / file_name, progress, cancel, expected_size, download_id, **client, cfg.timings,
                  normalize_strong_etag(expected_etag));
  return run.run();
}

}  // namespace update
