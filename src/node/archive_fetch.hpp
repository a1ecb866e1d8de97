// The transfer of the Node.js archive over HTTP(S) with libcurl: written to a file while its
// SHA-256 is computed, with bounded connect, read and body times, and one more try after a
// failure that a second attempt may not repeat (no response, a stalled or short body).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "node/download.hpp"

namespace node {

// Fetches `url` into `archive` (replacing whatever is there). Returns the archive's SHA-256
// as lowercase hex, or the failure text; on failure no archive file is left behind.
std::expected<std::string, std::string> fetch_archive(const std::string& url,
                                                      const std::filesystem::path& archive,
                                                      const DownloadTimings& timings);

}  // namespace node
