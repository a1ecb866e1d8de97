// The three page commands that drive the installer download: start (or restart) it, poll a
// snapshot of its progress, abort it. Starts are serialised by `DOWNLOAD_TASK_LOCK`: each new
// start cancels the previous download, which gives the lock up at its next wait.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace update {

struct PollProgressResult {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint8_t percent = 0;
  bool done = false;
  std::optional<std::string> error;
  std::uint32_t attempt = 0;
  std::optional<std::string> last_retry_error;
  std::uint64_t last_retry_bytes = 0;
  bool aborted = false;
  std::uint64_t resume_offset = 0;
};

nlohmann::ordered_json to_json(const PollProgressResult& result);

// The installer's file name from the download address ("Invalid download URL" /
// "Invalid download URL filename").
std::expected<std::string, std::string> download_file_name(std::string_view url);

// Whether the page may have us download from `url`: https to one of the release origins'
// hosts, or exactly the address the last check chose. Anything else is "Invalid download URL".
bool is_allowed_download_url(std::string_view url);

// The start's refusal while an update is being installed: the download would rewrite the file
// under the install.
inline constexpr const char* DOWNLOAD_WHILE_INSTALLING =
    "Cannot start a download while an update is being installed";

std::expected<void, std::string> start_update_download_impl(std::string_view url,
                                                            std::uint64_t expected_size);
PollProgressResult poll_update_download_progress();
void abort_update_download();

}  // namespace update
