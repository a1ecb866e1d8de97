/*
 * Streams a Node.js archive from HTTP to disk and hashes it in the same pass, so the returned
 * SHA-256 covers the very bytes handed to the file. fetch_archive runs up to two attempts, and
 * each one starts with the old file removed and gets a new exchange, a new ArchiveSink and a new
 * digest. receive_body pulls chunks into the sink until the body ends, fails or runs out of time.
 * Only a failed wait for headers or a failed body leads to a second attempt; the other failures
 * return at once.
 */
#include "node/archive_fetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/console.hpp"
#include "core/http_client.hpp"
#include "core/libcrypto.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

constexpr int ATTEMPTS = 2;
constexpr long READ_PIECE = 262'144;
// 8 MiB, that is 8,388,608 bytes between two progress lines.
constexpr std::uint64_t PROGRESS_STEP = 8ull << 20;

// Frees through the same libcrypto::api() table that created the context.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { libcrypto::api().EVP_MD_CTX_free(c); }
};
// The result of fclose is dropped here; a failed late write is caught earlier, by the flush and
// fsync in receive_body.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string download_failure(std::string_view cause) {
  return fmt::format(
      "Failed to download Node.js: {}. Possible causes: network unreachable, proxy blocked, SSL/TLS error, or disk full. Please check your internet connection and try again.",
      cause);
}

// The error_code overload keeps a missing file from throwing, which matters because the first
// attempt usually finds nothing to remove.
void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Whole seconds print as seconds, the rest as milliseconds: 2000 ms gives "2s", 1500 ms gives
// "1500ms".
std::string pretty_seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Two digits per byte with a leading zero, so 0x0a 0xff becomes "0aff". The caller compares this
// text with the manifest's digest, so case and padding matter.
std::string hex(const unsigned char* bytes, unsigned int n) {
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Writes the body to the archive while its digest is computed, and reports progress.
struct ArchiveSink {
  std::unique_ptr<std::FILE, FileCloser> file;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest{libcrypto::api().EVP_MD_CTX_new()};
  // Set only when a write to the file fails; receive_body prefers it over its general text when
  // the transfer is stopped.
  std::optional<std::string> write_error;
  std::uint64_t total = 0;
  std::uint64_t next_progress = PROGRESS_STEP;

  bool take(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
      // errno is read right after fwrite, before another call can change it. The refused bytes
      // enter neither the digest nor the total.
      write_error = sys::errno_message();
      return false;
    }
    libcrypto::api().EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
    total += bytes.size();
    // A loop, not an if, so the threshold ends above the total even when one piece crosses several
    // steps. At 8 MiB it prints "8 MB" and moves the threshold to 16 MiB.
    while (total >= next_progress) {
      console::out("   downloaded {} MB so far", total / 1'048'576);
      next_progress += PROGRESS_STEP;
    }
    return true;
  }
};

// The body of one attempt until its end; the failure text otherwise.
std::optional<std::string> receive_body(http::Exchange& x, ArchiveSink& sink,
                                        std::chrono::milliseconds body_limit) {
  // One deadline for the whole body, set once and not renewed by arriving data; a slow but steady
  // transfer ends here although it never stalls.
  const auto deadline = http::Clock::now() + body_limit;
  const http::Sink take = [&](std::string_view bytes) { return sink.take(bytes); };
  for (;;) {
    switch (x.next_chunk(deadline, take)) {
      case http::Chunk::data:
        continue;
      case http::Chunk::end:
        // fflush hands stdio's buffer to the kernel and fsync pushes it to the disk, so a full
        // disk shows up as a failure now and not after success was reported.
        if (std::fflush(sink.file.get()) != 0 || ::fsync(::fileno(sink.file.get())) != 0)
          return sys::errno_message();
        return std::nullopt;
      case http::Chunk::stopped:
        return sink.write_error.value_or("the download was stopped");
      case http::Chunk::failed:
        return x.failure().cause();
      case http::Chunk::deadline:
      case http::Chunk::cancelled:
        return fmt::format("the download did not finish within {} seconds",
                           std::chrono::duration_cast<std::chrono::seconds>(body_limit).count());
    }
  }
}

}  // namespace

std::expected<std::string, std::string> fetch_archive(const std::string& url, const fs::path& archive,
                                                      const DownloadTimings& timings) {
  // No byte for `read` long: the response did not come, or a read of the body stalled.
  auto client = http::Client::create({.connect = timings.connect,
                                      .stall = timings.read,
                                      .protocols = "http,https",
                                      .user_agent = "tovrane/" TOVRANE_VERSION,
                                      .buffer_bytes = READ_PIECE});
  if (!client) {
    // The loop's own removal has not run yet, so an older file at this path must go here.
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

    auto exchange = (*client)->send({.url = url});
    if (!exchange) return std::unexpected(download_failure(exchange.error()));
    http::Exchange& x = **exchange;
    // No deadline of its own: the wait is bounded by the connect and stall times given to the
    // client.
    if (x.await_headers(http::Clock::time_point::max()) != http::Wait::ready) {
      // A final response without a header block end seen (HTTP/0.9 or the like).
      if (x.failure().headless)
        return std::unexpected(download_failure("the server sent no usable response"));
      if (attempt < ATTEMPTS) {
        console::err("⚠️ Node.js download attempt {}/{} failed; retrying", attempt, ATTEMPTS);
        continue;
      }
      return std::unexpected(download_failure(x.failure().cause()));
    }
    // Checked before the file is opened, so an error page is never saved as the archive. A 404
    // returns at once, without a second attempt.
    if (const long status = x.response().status; status > 299)
      return std::unexpected(
          fmt::format("Failed to download Node.js: HTTP status {} returned by {}.", status, url));

    ArchiveSink sink;
    // "w" truncates, "b" is binary, and "e" sets close-on-exec so that programs started meanwhile
    // do not inherit the descriptor.
    sink.file.reset(std::fopen(archive.c_str(), "wbe"));
    if (!sink.file)
      return std::unexpected(fmt::format("Failed to create archive file: {}", sys::errno_message()));
    libcrypto::api().EVP_DigestInit_ex(sink.digest.get(), libcrypto::api().EVP_sha256(), nullptr);
    if (auto write_failure = receive_body(x, sink, timings.body)) {
      sink.file.reset();
      remove_file(archive);
      if (attempt < ATTEMPTS) {
        console::err("⚠️ Node.js download attempt {}/{} failed while writing; retrying", attempt,
                     ATTEMPTS);
        continue;
      }
      return std::unexpected(fmt::format("Failed to write downloaded file: {}", *write_failure));
    }
    // Sized for the largest digest libcrypto knows; for SHA-256 md_len becomes 32, which gives 64
    // hex characters.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    libcrypto::api().EVP_DigestFinal_ex(sink.digest.get(), md, &md_len);
    return hex(md, md_len);
  }
}

}  // namespace node
