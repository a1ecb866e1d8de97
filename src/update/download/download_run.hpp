// One run of the download engine (`download_file`): the attempt loop, the completion check and
// the response judging live in download.cpp, the writing of the body to disk in
// download_stream.cpp. Internal to the updater.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/http_client.hpp"
#include "common/unique_fd.hpp"
#include "update/config.hpp"
#include "update/download/cancel.hpp"
#include "update/download/download_files.hpp"
#include "update/download/progress.hpp"

namespace update {

// How one attempt ended.
struct NextAttempt {};
struct LeaveLoop {};
struct Finished {};  // success, cancellation or supersession
struct Failed {
  std::string text;
};
using Outcome = std::variant<NextAttempt, LeaveLoop, Finished, Failed>;

class DownloadRun {
 public:
  DownloadRun(const std::string& url, std::filesystem::path target, ProgressSlot& progress,
              const CancelReceiver& cancel, std::uint64_t page_size, std::uint64_t id, http::Client& client,
              Timings timings, std::optional<std::string> expected_etag)
      : url_(url),
        target_(std::move(target)),
        progress_(progress),
        cancel_(cancel),
        page_size_(page_size),
        id_(id),
        client_(client),
        t_(timings),
        expected_etag_(std::move(expected_etag)) {}

  std::expected<void, std::string> run();

 private:
  bool stopped();
  std::expected<void, std::string> cancelled();
  void retry_report();
  void mark_complete(std::uint64_t size);
  http::Request request(bool head) const;
  Outcome attempt();
  // What a request's wait for its response headers says when it does not end in headers: the
  // log line's subject for a failure, the log line for a cancellation, and the error and log
  // line for the deadline.
  struct HeaderWaitTexts {
    std::string failed;
    std::string cancelled;
    std::string timed_out_error;
    std::string timed_out;
  };
  // Sends the request and waits for its headers: the exchange, or the attempt's outcome once
  // the failure is recorded and reported.
  std::variant<std::unique_ptr<http::Exchange>, Outcome> send_for_headers(const http::Request& request,
                                                                          std::chrono::milliseconds wait,
                                                                          const HeaderWaitTexts& texts);
  bool looks_complete(const LocalPartial& p) const;
  // The HEAD check of a complete-looking file; none: go on with the GET in this attempt.
  std::optional<Outcome> verify_complete(std::optional<LocalPartial>& partial, std::uint64_t& offset);
  Outcome get(const std::optional<LocalPartial>& partial, std::uint64_t offset);
  // A 416 to a resume: the held file is complete when the server's total and tag say so.
  Outcome unsatisfiable(std::uint64_t offset, bool had_partial,
                        const std::optional<std::string>& response_tag,
                        const std::optional<std::string>& content_range);
  // A 206 to a resume: appended when its range and tag prove it continues the held file.
  Outcome resumed(http::Exchange& x, std::uint64_t offset, const std::optional<std::string>& response_tag,
                  const std::optional<std::string>& content_range);
  // The bytes held can no longer be trusted: they go with their resume record, and the next
  // attempt starts from zero with `error` as this one's failure (already printed by the caller).
  Outcome restart_next_attempt(std::string error);
  // More bytes than expected: started again from zero.
  Outcome size_overrun(std::uint64_t size, std::uint64_t expected);
  Outcome accept(http::Exchange& x, std::uint64_t offset, std::optional<std::uint64_t> known_total,
                 bool append);
  // Writes the body after the `offset` bytes already held; a body that would pass the expected
  // size (the known total, else the page's size, else the largest installer) is cut off there.
  Outcome stream(http::Exchange& x, sys::UniqueFd fd, std::uint64_t offset,
                 std::optional<std::uint64_t> known_total);

  const std::string& url_;
  const std::filesystem::path target_;
  ProgressSlot& progress_;
  const CancelReceiver& cancel_;
  const std::uint64_t page_size_;
  const std::uint64_t id_;
  http::Client& client_;
  const Timings t_;
  std::optional<std::string> expected_etag_;
  std::string last_error_;
  std::uint32_t attempt_no_ = 0;
  bool fatal_ = false;
};

}  // namespace update
