/*
 * Picks the address the installer will be fetched from by sending HEAD requests to the candidates,
 * then publishes the choice in one process-wide slot. choose_download_source puts a single client
 * deadline over its probes, follows either the one-address or the bucket-then-GitHub path, and
 * clears the deadline before storing the result. A failed probe comes back as text instead of
 * ending the choice, so a named installer still gets an address when no candidate answered. The
 * header readers turn doubtful values into none, which the choice passes on as size 0 or no tag.
 */
#include "update/download/download_source.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "core/http_status.hpp"
#include "update/config.hpp"
#include "update/download/github_auth.hpp"
#include "update/download/release_lookup.hpp"
#include "update/download/url.hpp"

namespace update {

panic_guard::Mutex<std::optional<DownloadSource>> DOWNLOAD_SOURCE;

std::uint64_t elapsed_ms(http::Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(http::Clock::now() - since).count());
}

namespace {

void store_source(const DownloadSource& source) {
  auto locked = DOWNLOAD_SOURCE.lock();
  // A poisoned lock leaves the stored source as it was; the caller still receives its choice in
  // the returned DownloadChoice.
  if (locked.was_poisoned) return;
  *locked.guard = source;
}

}  // namespace

// An empty value passes, so the readers that follow must deal with it: parse_u64 and
// normalize_strong_etag both turn it into none.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  // One plus sign is dropped, so "+12" gives 12, while "+" alone and "++1" give none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a last digit 5 is accepted as the 64-bit maximum, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> content_length_header(const http::Response& response) {
  auto value = response.header("content-length");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return parse_u64(*value);
}

std::optional<std::string> normalize_strong_etag(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  // A weak tag promises only equivalent content, not identical bytes, so it cannot prove that a
  // partial file may be continued. The test follows the trimming, so leading blanks do not hide
  // the prefix.
  if (v.size() >= 2 && (v.starts_with("W/") || v.starts_with("w/"))) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> response_etag(const http::Response& response) {
  auto value = response.header("etag");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return normalize_strong_etag(value);
}

std::string format_err(const http::Failure& failure) {
  switch (failure.kind) {
    case http::Failure::Kind::timeout:
      return "Connection timed out";
    case http::Failure::Kind::connect:
      return "Failed to connect (check network/proxy)";
    case http::Failure::Kind::send:
      return "Request error (check network/proxy)";
    default:
      return failure.text;
  }
}

DownloadProbe probe_download_url(http::Client& client, std::string_view url) {
  http::Request request;
  request.method = http::Request::Method::head;
  request.url = std::string(url);
  with_github_auth(request.headers, url);
  DownloadProbe probe;
  auto x = client.send(request);
  if (!x) {
    console::err("⚠️  HEAD {} failed: {}", url, x.error());
    probe.error = x.error();
    return probe;
  }
  // The wait has no limit of its own; under choose_download_source the limit is the deadline set
  // on the client.
  const http::Wait wait = (*x)->await_headers(http::Clock::time_point::max());
  if (wait == http::Wait::deadline || wait == http::Wait::cancelled) {
    probe.error = "Connection timed out";
    return probe;
  }
  if (wait == http::Wait::failed) {
    console::err("⚠️  HEAD {} failed: {}", url, (*x)->failure().text);
    probe.error = format_err((*x)->failure());
    return probe;
  }
  const auto& response = (*x)->response();
  if (response.status < 200 || response.status > 299) {
    console::err("⚠️  HEAD {} answered {}", url, http::status_text(response.status));
    probe.error = fmt::format("HTTP {}", http::status_text(response.status));
    return probe;
  }
  // Set only after a 2xx answer. Size and tag may still be none, so their absence does not mean
  // the address is unreachable.
  probe.reachable = true;
  probe.content_length = content_length_header(response);
  probe.etag = response_etag(response);
  if (!probe.content_length)
    console::err("⚠️  {} reported no Content-Length; progress will report 0% until the download finishes",
                 url);
  return probe;
}

std::optional<PickedSource> pick_download_source(http::Client& client, std::string_view bucket_url,
                                                 std::string_view github_url) {
  auto bucket = probe_download_url(client, bucket_url);
  // Looked at before the probe's result, since a bucket probe cut short by the deadline would
  // otherwise pass for a missing file and start a second probe with no time left.
  if (client.deadline_hit()) return std::nullopt;
  if (bucket.reachable) {
    console::out("📦 R2 has file, using: {}", bucket_url);
    return PickedSource{
        {std::string(bucket_url), bucket.etag, bucket.content_length.value_or(0)}, false, std::nullopt};
  }
  console::out("📦 R2 not available, using GitHub: {}", github_url);
  auto github = probe_download_url(client, github_url);
  if (client.deadline_hit()) return std::nullopt;
  // GitHub is the last candidate, so it is picked whether or not its own probe succeeded. The
  // error carried along is the bucket's, which tells why the fallback was used.
  return PickedSource{
      {std::string(github_url), github.etag, github.content_length.value_or(0)}, true, bucket.error};
}

DownloadChoice choose_download_source(http::Client& client, const UpdateCheckOrigins& origins,
                                      std::string_view installer_name, std::string_view tag,
                                      bool region_is_cn) {
  const auto started = http::Clock::now();
  const UpdateConfig cfg = config();
  DownloadChoice choice;

  if (installer_name.empty()) {
    // Storing the empty source replaces an earlier check's choice, so its address, tag and size do
    // not linger.
    store_source(choice.source);
    choice.probe_ms = elapsed_ms(started);
    return choice;
  }

  // One deadline counted from the start of the function: time the bucket probe uses up is taken
  // from the GitHub probe.
  client.set_deadline(started + cfg.timings.check_probe);
  if (region_is_cn) {
    const std::string url = join_url(origins.china_base, installer_name);
    auto probe = probe_download_url(client, url);
    if (client.deadline_hit()) {
      console::err(
          "⚠️  CN download probe timed out after {}s; using {} with no size, so progress will report 0% until the download finishes",
          NOMINAL_PROBE_SECONDS, url);
      // The address is kept without tag or size, whatever the interrupted probe had filled in.
      choice.source = {url, std::nullopt, 0};
      choice.probe_error = fmt::format("Download probe timed out after {}s", NOMINAL_PROBE_SECONDS);
      choice.timed_out = true;
    } else {
      choice.source = {url, probe.etag, probe.content_length.value_or(0)};
      choice.probe_error = probe.error;
    }
  } else {
    const std::string bucket_url = join_url(origins.bucket_base, installer_name);
    const std::string github_url = join_url(join_url(origins.release_download_base, tag), installer_name);
    const DownloadSource fallback{github_url, std::nullopt, 0};
    if (auto picked = pick_download_source(client, bucket_url, github_url)) {
      choice.source = picked->source;
      choice.fallback_used = picked->fallback_used;
      choice.probe_error = picked->bucket_error;
    } else {
      console::err(
          "⚠️  Download probes timed out after {}s; using {} with no size, so progress will report 0% until the download finishes",
          NOMINAL_PROBE_SECONDS, github_url);
      choice.source = fallback;
      choice.fallback_used = true;
      choice.probe_error = fmt::format("Download probe timed out after {}s", NOMINAL_PROBE_SECONDS);
      choice.timed_out = true;
    }
  }
  // The client belongs to the caller, and a deadline left on it would also apply to later
  // requests.
  client.clear_deadline();
  store_source(choice.source);
  choice.probe_ms = elapsed_ms(started);
  return choice;
}

}  // namespace update
