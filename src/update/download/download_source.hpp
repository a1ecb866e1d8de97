// The installer address for the page and the download: HEAD probes of the candidate
// addresses, the per-region choice under one time limit, and the process-wide record of the
// last choice (`DOWNLOAD_SOURCE`), whose strong entity tag lets the download resume safely.
// Also the small header readers shared with the download engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.hpp"
#include "core/http_client.hpp"

namespace update {

struct DownloadProbe {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> etag;
  std::optional<std::string> error;
  bool reachable = false;
};

struct DownloadSource {
  std::string url;
  std::optional<std::string> etag;
  std::uint64_t size = 0;
};

// The last completed check's choice; empty until then.
extern panic_guard::Mutex<std::optional<DownloadSource>> DOWNLOAD_SOURCE;

// What the download-source choice adds to the check's result.
struct DownloadChoice {
  DownloadSource source;
  std::uint64_t probe_ms = 0;
  bool timed_out = false;
  bool fallback_used = false;
  std::optional<std::string> probe_error;
};

DownloadProbe probe_download_url(http::Client& client, std::string_view url);

struct PickedSource {
  DownloadSource source;
  bool fallback_used = false;
  std::optional<std::string> bucket_error;
};
// Both probes share the client's deadline; none when it expired.
std::optional<PickedSource> pick_download_source(http::Client& client, std::string_view bucket_url,
                                                 std::string_view github_url);

// Step 7 of the check: chooses, stores in DOWNLOAD_SOURCE and reports.
struct UpdateCheckOrigins;
DownloadChoice choose_download_source(http::Client& client, const UpdateCheckOrigins& origins,
                                      std::string_view installer_name, std::string_view tag,
                                      bool region_is_cn);

// Header values that are visible ASCII (0x20 to 0x7E, and tab); others count as absent.
bool is_visible_ascii(std::string_view value);
// Content-Length as an unsigned 64-bit decimal ("+" allowed, nothing else).
std::optional<std::uint64_t> content_length_header(const http::Response& response);
std::optional<std::uint64_t> parse_u64(std::string_view digits);
// A strong entity tag (trimmed, quotes kept); none for absent, empty or weak ("W/") tags.
std::optional<std::string> normalize_strong_etag(const std::optional<std::string>& value);
// The ETag header, when visible ASCII, normalised as strong.
std::optional<std::string> response_etag(const http::Response& response);
// Whole milliseconds from `since` until now (the check's diagnostics).
std::uint64_t elapsed_ms(http::Clock::time_point since);
// A short text for a transport failure.
std::string format_err(const http::Failure& failure);

}  // namespace update
