#include "power/power_report.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "app/navigation.hpp"
#include "base/console.hpp"

namespace power {
namespace {

constexpr long REPORT_TIMEOUT_MS = 2000;

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error").
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* reason = static_cast<std::string*>(user);
  std::string_view line(data, size * count);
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
  return size * count;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string power_event_url() {
  return fmt::format("{}/api/native/power/internal", navigation::server_url());
}

void post_power_event(const std::string& url, std::string_view event, const std::string& body) {
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) {
    console::out("⚠️ Failed to build HTTP client for power event: {}",
                 "the HTTP client could not be initialised");
    return;
  }
  std::unique_ptr<curl_slist, HeaderListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (headers) {
    if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
      (void)headers.release();
      headers.reset(grown);
    }
  }
  std::string reason;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, REPORT_TIMEOUT_MS);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    console::out("⚠️ Failed to report power event '{}': {}", event, curl_easy_strerror(rc));
    return;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    console::out("⚠️ Power event '{}' report returned status: {}{}{}", event, status,
                 reason.empty() ? "" : " ", reason);
  } else {
    console::out("✅ Power event '{}' reported to Node", event);
  }
}

}  // namespace power
