/*
 * Makes one blocking POST with a libcurl easy handle created for the call and released on return,
 * so concurrent calls share nothing here. The header callback fills in the reason phrase during
 * the transfer; the status code is read from the handle afterwards. An HTTP error status still
 * comes back as an Answer, while a Failure means there was no handle or the transfer did not
 * complete.
 */
#include "app/local_post.hpp"

#include <curl/curl.h>

#include <memory>

namespace local_post {
namespace {

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error").
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* reason = static_cast<std::string*>(user);
  std::string_view line(data, size * count);
  // Each status line replaces the phrase, so the final response wins over an interim one. In
  // "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text from 13 is kept.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    *reason = second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
  }
  return size * count;
}

// The response body is not read.
size_t discard_body(char*, size_t size, size_t count, void*) {
  // Any other count would make libcurl end the transfer with a write error.
  return size * count;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Appends one header line; the list stays whole (and owned) when the append fails.
void append_header(HeaderList& list, const std::string& line) {
  // The grown list still links the old nodes, so ownership is released before the reset, which
  // would otherwise free them.
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace

std::expected<Answer, Failure> post(const std::string& url, const std::string& body, std::string_view content_type,
                                    std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) return std::unexpected(Failure{true, "the HTTP client could not be initialised"});
  // "Content-Type:" with no value keeps curl from adding its form type to a bodiless POST.
  HeaderList headers;
  append_header(headers, "Content-Type:" + (content_type.empty() ? "" : " " + std::string(content_type)));
  append_header(headers, "Expect:");
  Answer answer;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so the body must outlive the transfer; the explicit size lets
  // it contain zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Timeouts must not rely on SIGALRM, since any thread may post.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.reason);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK)
    return std::unexpected(Failure{false, curl_easy_strerror(rc)});
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace local_post
