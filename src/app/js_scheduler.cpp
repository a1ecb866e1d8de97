#include "app/js_scheduler.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "app/navigation.hpp"
#include "base/console.hpp"

namespace js_scheduler {

namespace {

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error").
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* reason = static_cast<std::string*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    *reason = second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
  }
  return size * count;
}

size_t discard_body(char*, size_t size, size_t count, void*) {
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
void append_header(HeaderList& list, const char* line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace

std::string scheduler_stop_url() {
  return fmt::format("{}/api/scheduled-jobs/internal/scheduler", navigation::server_url());
}

void stop_scheduler_at(const std::string& url, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) {
    console::out("⚠️ Failed to build HTTP client for scheduler stop: {}",
                 "the HTTP client could not be initialised");
    return;
  }
  std::string reason;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  // No default "Content-Type" or "Expect" header: the request carries no body.
  HeaderList headers;
  append_header(headers, "Content-Type:");
  append_header(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    console::out("⚠️ Failed to stop scheduler via API: {}", curl_easy_strerror(rc));
    return;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    console::out("⚠️ Scheduler stop returned status: {}{}{}", status, reason.empty() ? "" : " ", reason);
  } else {
    console::out("✅ Local scheduler stopped via API");
  }
}

void stop_js_scheduler() {
  stop_scheduler_at(scheduler_stop_url(), std::chrono::seconds(2));
}

}  // namespace js_scheduler
