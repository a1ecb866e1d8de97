#include "app/js_scheduler.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "app/navigation.hpp"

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

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string scheduler_stop_url() {
    return fmt::format("{}/api/scheduled-jobs/internal/scheduler", navigation::server_url());
}

void stop_scheduler_at(const std::string& url, std::chrono::milliseconds timeout) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        fmt::print(stdout, "⚠️ Failed to build HTTP client for scheduler stop: {}\n",
                   "the HTTP client could not be initialised");
        std::fflush(stdout);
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
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        fmt::print(stdout, "⚠️ Failed to stop scheduler via API: {}\n", curl_easy_strerror(rc));
        std::fflush(stdout);
        return;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        fmt::print(stdout, "⚠️ Scheduler stop returned status: {}{}{}\n", status,
                   reason.empty() ? "" : " ", reason);
    } else {
        fmt::print(stdout, "✅ Local scheduler stopped via API\n");
    }
    std::fflush(stdout);
}

void stop_js_scheduler() { stop_scheduler_at(scheduler_stop_url(), std::chrono::seconds(2)); }

}  // namespace js_scheduler
