// The download engine: fetches the installer into the updates folder, resumes from the bytes
// on disk when the server proves (strong entity tag and matching Content-Range) that it is the
// same file, retries up to 8 attempts with a growing pause, tells a stalled connection from a
// timed-out one, and reports into the progress record. Every wait ends at once on
// cancellation; a newer download supersedes this one without this one touching the record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "update/download/cancel.hpp"
#include "update/download/progress.hpp"

namespace update {

inline constexpr int MAX_DOWNLOAD_ATTEMPTS = 8;

// Success also for a cancelled or superseded run; a failure text otherwise.
std::expected<void, std::string> download_file(const std::string& url, const std::string& file_name,
                                               const std::optional<std::string>& expected_etag,
                                               ProgressSlot& progress, const CancelReceiver& cancel,
                                               std::uint64_t expected_size, std::uint64_t download_id);

}  // namespace update
