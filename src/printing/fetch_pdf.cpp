/*
 * Downloads a print file into memory and hands it back only if it begins like a PDF. fetch_pdf
 * checks the URL's scheme, then runs one blocking curl transfer whose two callbacks share a
 * Transfer on its stack: on_header judges each response head before the body flows, and on_body
 * collects the bytes under the size limit. A callback that stops the transfer leaves its reason in
 * `refusal`, which fetch_pdf reads before curl's own result code.
 */
#include "printing/fetch_pdf.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <strings.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace shell_bridge {
namespace {

// Bound on the whole transfer, 60 s by default; atomic, so a write from the test setter cannot
// race with a fetch that reads it.
std::atomic<long> fetch_timeout_ms{60'000};

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Strings from curl_url_get are allocated by curl and must go back through curl_free, not delete.
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The transfer as it streams: the verdict on the final response's head, then the body.
struct Transfer {
  CURL* handle = nullptr;
  // Set once a final head was judged; it decides whether a later curl error reads as "Failed to
  // read" or "Failed to fetch".
  bool head_done = false;
  bool has_location = false;           // the response head being read names a redirect target
  std::optional<std::string> refusal;  // why the transfer was stopped by us
  std::vector<std::uint8_t> body;
};

// Judges each response head when it ends: a redirect is followed, any other status outside
// 2xx or an announced length over the limit stops the transfer before its body.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line opens a new head, so a Location seen in the previous response must not count for
  // this one.
  if (line.starts_with("HTTP/")) transfer->has_location = false;
  // The length is tested first because curl's header data is not null-terminated; "location:" is 9
  // characters and header names ignore case.
  if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) transfer->has_location = true;
  // Only the blank line that ends a head goes on to the verdict below.
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  // A 3xx without Location cannot be followed and falls through to the refusal, so a bare 304
  // gives "Print file request failed: 304 Not Modified".
  if (status >= 300 && status < 400 && transfer->has_location) return size * count;
  // An interim 100 is followed by the real head, which gets its own verdict.
  if (status == 100) return size * count;
  transfer->head_done = true;
  if (status < 200 || status > 299) {
    transfer->refusal = fmt::format("Print file request failed: {}", status_text(status));
    // Returning fewer bytes than were offered makes curl abort the transfer.
    return 0;
  }
  // Stays negative when the server announces no length; on_body then enforces the limit alone.
  curl_off_t length = -1;
  curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<std::uint64_t>(length) > PRINT_SIZE_LIMIT) {
    transfer->refusal = "Print file is too large";
    return 0;
  }
  // Room for the whole body at once, so it is never copied while it grows; pages that are
  // never written take no memory.
  transfer->body.reserve(length > 0 ? static_cast<std::size_t>(length) : PRINT_SIZE_LIMIT);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before the bytes are added, so the body never exceeds the limit; a body of exactly
  // PRINT_SIZE_LIMIT bytes passes. This also catches a body that turns out longer than its
  // announced length.
  if (transfer->body.size() + n > PRINT_SIZE_LIMIT) {
    transfer->refusal = "Print file is too large";
    return 0;
  }
  transfer->body.insert(transfer->body.end(), data, data + n);
  return n;
}

}  // namespace

// Looks the code up in the table and joins number and phrase: 404 gives "404 Not Found", while a
// code not listed, such as 299, gives "299 <unknown status code>".
std::string status_text(long code) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase PHRASES[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& phrase : PHRASES)
    if (phrase.code == code) return fmt::format("{} {}", code, phrase.text);
  return fmt::format("{} <unknown status code>", code);
}

std::expected<std::vector<std::uint8_t>, std::string> fetch_pdf(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) return std::unexpected(std::string("Invalid print URL: out of memory"));
  // The flag lets curl parse schemes it does not support, so such a URL reaches the scheme check
  // below and gets that message instead of a parse error.
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(fmt::format("Invalid print URL: {}", curl_url_strerror(rc)));
  char* scheme_raw = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  std::unique_ptr<char, CurlFree> scheme(scheme_raw);
  const std::string scheme_text = scheme ? scheme.get() : "";
  if (scheme_text != "https" && scheme_text != "http")
    return std::unexpected(fmt::format("Unsupported print URL scheme: {}", scheme_text));

  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl)
    return std::unexpected(
        std::string("Failed to build HTTP client: the HTTP client could not be initialised"));
  Transfer transfer;
  transfer.handle = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  // curl borrows the parsed URL, so `parsed` has to outlive the transfer.
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The scheme check above sees only the first URL; this keeps each redirect to http or https as
  // well.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect ends in a curl error with head_done still false, hence "Failed to fetch
  // print file".
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, fetch_timeout_ms.load());
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = curl_easy_perform(h);
  // Must come before the test of rc: a transfer stopped by a callback also fails in curl, but only
  // with a generic write error.
  if (transfer.refusal) return std::unexpected(*transfer.refusal);
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text when curl filled it; otherwise the general text for
    // the code is used.
    const std::string cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (transfer.head_done) return std::unexpected(fmt::format("Failed to read print file: {}", cause));
    return std::unexpected(fmt::format("Failed to fetch print file: {}", cause));
  }
  // The size test guards the memcmp, so an empty or very short body is rejected without reading
  // past its end.
  if (transfer.body.size() < 5 || std::memcmp(transfer.body.data(), "%PDF-", 5) != 0)
    return std::unexpected(std::string("Print file is not a PDF"));
  return std::move(transfer.body);
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Affects fetches started afterwards, since the value is read while a transfer is being set up.
void set_fetch_timeout(std::chrono::milliseconds timeout) {
  fetch_timeout_ms = static_cast<long>(timeout.count());
}
}  // namespace testing
#endif

}  // namespace shell_bridge
