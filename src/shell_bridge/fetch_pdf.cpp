/*
 * Downloads a document for printing into memory and returns its bytes or an error text. The URL is
 * checked before a client is built; then status, announced length, arriving body and leading bytes
 * are judged in that order. The first failure ends the call, and a partial body is never returned.
 */
#include "shell_bridge/fetch_pdf.hpp"

#include <fmt/format.h>

#include <atomic>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/libcurl.hpp"

namespace shell_bridge {
namespace {

// In milliseconds. Each fetch reads it once, when its client is built, so a change does not reach
// a fetch already running.
std::atomic<long> fetch_timeout_ms{60'000};

}  // namespace

std::string status_text(long code) {
  const std::string_view phrase = http::reason_phrase(code);
  return fmt::format("{} {}", code, phrase.empty() ? "<unknown status code>" : phrase);
}

std::expected<std::vector<std::uint8_t>, std::string> fetch_pdf(const std::string& url) {
  http::UrlHandle parsed(libcurl::api().curl_url());
  if (!parsed) return std::unexpected(std::string("Invalid print URL: out of memory"));
  // The flag lets schemes unknown to libcurl parse, so they reach the scheme check below and get
  // its message.
  if (const CURLUcode rc =
          libcurl::api().curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(fmt::format("Invalid print URL: {}", libcurl::api().curl_url_strerror(rc)));
  char* scheme_raw = nullptr;
  libcurl::api().curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  const http::CurlText scheme(scheme_raw);
  // If the scheme could not be read the pointer is still null; the text is then empty and refused
  // as unsupported.
  const std::string scheme_text = scheme ? scheme.get() : "";
  if (scheme_text != "https" && scheme_text != "http")
    return std::unexpected(fmt::format("Unsupported print URL scheme: {}", scheme_text));

  auto client = http::Client::create({.total = std::chrono::milliseconds(fetch_timeout_ms.load()),
                                      .protocols = "http,https",
                                      .decode_body = true});
  const std::string no_client = "Failed to build HTTP client: the HTTP client could not be initialised";
  if (!client) return std::unexpected(no_client);
  auto exchange = (*client)->send({.url = url});
  if (!exchange) return std::unexpected(no_client);
  // The whole request is bounded by the client's time limit; the waits only follow it.
  http::Exchange& x = **exchange;
  if (x.await_headers(http::Clock::time_point::max()) != http::Wait::ready)
    return std::unexpected(fmt::format("Failed to fetch print file: {}", x.failure().cause()));
  // Judged when the final head ends: any status outside 2xx or an announced length over the
  // limit stops the transfer before its body.
  if (const long status = x.response().status; status < 200 || status > 299)
    return std::unexpected(fmt::format("Print file request failed: {}", status_text(status)));
  const auto length = x.announced_length();
  // A server may announce no length, so this check only saves a needless transfer; the count in
  // the sink enforces the limit.
  if (length && *length > PRINT_SIZE_LIMIT) return std::unexpected(std::string("Print file is too large"));
  // Room for the whole body at once, so it is never copied while it grows; pages that are
  // never written take no memory.
  std::vector<std::uint8_t> body;
  body.reserve(length && *length > 0 ? static_cast<std::size_t>(*length) : PRINT_SIZE_LIMIT);
  const http::Sink take = [&](std::string_view bytes) {
    // Tested before appending, so the body never exceeds the limit, while one of exactly that size
    // passes. False ends the transfer, which the loop below sees as stopped.
    if (body.size() + bytes.size() > PRINT_SIZE_LIMIT) return false;
    body.insert(body.end(), bytes.begin(), bytes.end());
    return true;
  };
  for (bool more = true; more;) {
    switch (x.next_chunk(http::Clock::time_point::max(), take)) {
      case http::Chunk::data:
        continue;
      case http::Chunk::end:
        more = false;
        break;
      case http::Chunk::stopped:
        return std::unexpected(std::string("Print file is too large"));
      default:
        return std::unexpected(fmt::format("Failed to read print file: {}", x.failure().cause()));
    }
  }
  // The size test comes first so that memcmp cannot read past a short or empty body. A successful
  // status alone proves little: the answer may be an HTML page.
  if (body.size() < 5 || std::memcmp(body.data(), "%PDF-", 5) != 0)
    return std::unexpected(std::string("Print file is not a PDF"));
  return body;
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The exchange stores the new bound and returns the old one in a single step, so a test can put it
// back afterwards.
std::chrono::milliseconds set_fetch_timeout(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(fetch_timeout_ms.exchange(static_cast<long>(timeout.count())));
}
}  // namespace testing
#endif

}  // namespace shell_bridge
