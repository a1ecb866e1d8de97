#include "node/archive_fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

constexpr int ATTEMPTS = 2;
constexpr long READ_PIECE = 262'144;
constexpr std::uint64_t PROGRESS_STEP = 8ull << 20;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string download_failure(std::string_view cause) {
  return fmt::format(
      "Failed to download Node.js: {}. Possible causes: network unreachable, proxy blocked, SSL/TLS error, "
      "or "
      "disk full. Please check your internet connection and try again.",
      cause);
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string pretty_seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string hex(const unsigned char* bytes, unsigned int n) {
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// One attempt's state, shared with libcurl's callbacks.
struct Transfer {
  fs::path file_path;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest{EVP_MD_CTX_new()};
  bool response_arrived = false;
  bool location_seen = false;
  long status = 0;
  bool bad_status = false;
  std::optional<std::string> create_error;
  std::optional<std::string> body_error;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds body_limit{};
  std::uint64_t total = 0;
  std::uint64_t next_progress = PROGRESS_STEP;
  CURL* curl = nullptr;

  std::string body_timeout_text() const {
    return fmt::format("the download did not finish within {} seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(body_limit).count());
  }
};

bool open_archive(Transfer& t) {
  t.file.reset(std::fopen(t.file_path.c_str(), "wbe"));
  if (!t.file) {
    t.create_error = fmt::format("Failed to create archive file: {}", std::strerror(errno));
    return false;
  }
  EVP_DigestInit_ex(t.digest.get(), EVP_sha256(), nullptr);
  t.deadline = std::chrono::steady_clock::now() + t.body_limit;
  t.response_arrived = true;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) t.location_seen = false;
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) t.location_seen = true;
  if (line != "\r\n" && line != "\n") return size * count;
  // End of one header block: the final response unless curl is about to follow a redirect.
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || (code >= 300 && code < 400 && t.location_seen)) return size * count;
  t.status = code;
  if (code > 299) {
    t.bad_status = true;
    return 0;
  }
  if (!open_archive(t)) return 0;
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t.file) return 0;
  if (std::chrono::steady_clock::now() >= t.deadline) {
    t.body_error = t.body_timeout_text();
    return 0;
  }
  if (std::fwrite(data, 1, n, t.file.get()) != n) {
    t.body_error = std::strerror(errno);
    return 0;
  }
  EVP_DigestUpdate(t.digest.get(), data, n);
  t.total += n;
  while (t.total >= t.next_progress) {
    console::out("   downloaded {} MB so far", t.total / 1'048'576);
    t.next_progress += PROGRESS_STEP;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.response_arrived && std::chrono::steady_clock::now() >= t.deadline) {
    t.body_error = t.body_timeout_text();
    return 1;
  }
  return 0;
}

void configure(CURL* c, const std::string& url, const DownloadTimings& timings, Transfer& t, char* errbuf) {
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.connect.count()));
  // No byte for `read` long: the response did not come, or a read of the body stalled.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((timings.read.count() + 999) / 1000)));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, READ_PIECE);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tovrane/" TOVRANE_VERSION);
}

}  // namespace

std::expected<std::string, std::string> fetch_archive(const std::string& url, const fs::path& archive,
                                                      const DownloadTimings& timings) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    remove_file(archive);
    return std::unexpected(download_failure("the HTTP client could not be created"));
  }

  // Every failure of the last attempt returns: the loop ends only through a return.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      console::out("⏳ Retrying Node.js download in {}...", pretty_seconds(timings.retry_pause));
      std::this_thread::sleep_for(timings.retry_pause);
    }
    console::out("📥 Downloading Node.js from {}", url);
    remove_file(archive);

    Transfer t;
    t.file_path = archive;
    t.body_limit = timings.body;
    t.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(curl.get(), url, timings, t, errbuf);

    CURLcode rc = curl_easy_perform(curl.get());
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

    if (t.bad_status || t.create_error || !t.response_arrived) {
      t.file.reset();
      remove_file(archive);
      if (t.bad_status)
        return std::unexpected(
            fmt::format("Failed to download Node.js: HTTP status {} returned by {}.", t.status, url));
      if (t.create_error) return std::unexpected(*t.create_error);
      // A final response without a header block end seen (HTTP/0.9 or the like).
      if (rc == CURLE_OK) return std::unexpected(download_failure("the server sent no usable response"));
      if (attempt < ATTEMPTS) {
        console::err("⚠️ Node.js download attempt {}/{} failed; retrying", attempt, ATTEMPTS);
        continue;
      }
      return std::unexpected(download_failure(cause));
    }
    std::optional<std::string> write_failure;
    if (rc != CURLE_OK || t.body_error)
      write_failure = t.body_error ? *t.body_error : cause;
    else if (std::fflush(t.file.get()) != 0 || ::fsync(::fileno(t.file.get())) != 0)
      write_failure = std::strerror(errno);
    if (write_failure) {
      t.file.reset();
      remove_file(archive);
      if (attempt < ATTEMPTS) {
        console::err("⚠️ Node.js download attempt {}/{} failed while writing; retrying", attempt,
                     ATTEMPTS);
        continue;
      }
      return std::unexpected(fmt::format("Failed to write downloaded file: {}", *write_failure));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(t.digest.get(), md, &md_len);
    return hex(md, md_len);
  }
}

}  // namespace node
