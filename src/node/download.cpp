#include "node/download.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "node/manifest.hpp"
#include "node/region.hpp"
#include "node/status.hpp"
#include "node/text.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "app/storage.hpp"

namespace node {
namespace fs = std::filesystem;

namespace {

constexpr int ATTEMPTS = 2;
constexpr long READ_PIECE = 262'144;
constexpr std::uint64_t PROGRESS_STEP = 8ull << 20;

panic_guard::Mutex<DownloadTimings> TIMINGS;

std::string download_failure(std::string_view cause) {
    return fmt::format(
        "Failed to download Node.js: {}. Possible causes: network unreachable, proxy blocked, SSL/TLS error, or "
        "disk full. Please check your internet connection and try again.",
        cause);
}

// Clears the downloading flag on every way out.
struct DownloadingFlag {
    DownloadingFlag() { DOWNLOADING_NODE = true; }
    ~DownloadingFlag() { DOWNLOADING_NODE = false; }
};

// A private folder (0700, ours) for the archive, removed with everything in it at the end.
struct PrivateTempDir {
    fs::path path;
    PrivateTempDir() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string templ = (base / "tovrane-node-download-XXXXXX").string();
        if (::mkdtemp(templ.data())) path = templ;
    }
    ~PrivateTempDir() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void remove_file(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// One attempt's state, shared with libcurl's callbacks.
struct Transfer {
    fs::path file_path;
    FILE* file = nullptr;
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

    ~Transfer() { close(); }
    void close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
};

bool open_archive(Transfer& t) {
    t.file = std::fopen(t.file_path.c_str(), "wbe");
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
        t.body_error = fmt::format("the download did not finish within {} seconds",
                                   std::chrono::duration_cast<std::chrono::seconds>(t.body_limit).count());
        return 0;
    }
    if (std::fwrite(data, 1, n, t.file) != n) {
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
        t.body_error = fmt::format("the download did not finish within {} seconds",
                                   std::chrono::duration_cast<std::chrono::seconds>(t.body_limit).count());
        return 1;
    }
    return 0;
}

std::string hex(const unsigned char* bytes, unsigned int n) {
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

std::string pretty_seconds(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Reports a failure the way every failing step does and yields it.
NodeLookup fail(const std::string& message) {
    console::err("❌ {}", message);
    return NodeLookup::failed(message);
}

}  // namespace

DownloadTimings download_timings() { return *panic_guard::lock_recovered(TIMINGS, "read download timings"); }

std::string node_archive_name() {
    return fmt::format("node-v{}-{}.tar.gz", PINNED_NODE_VERSION, RUNTIME_PLATFORM);
}

std::string node_download_url() {
    auto archive = node_archive_name();
    if (auto base = optional_nonempty_env("NODEJS_DIST_BASE_URL")) {
        std::string b = *base;
        while (!b.empty() && b.back() == '/') b.pop_back();
        return fmt::format("{}/{}", b, archive);
    }
    return fmt::format("{}/dist/v{}/{}", NODE_DIST_ORIGIN, PINNED_NODE_VERSION, archive);
}

NodeLookup download_and_install_node(const std::string& home) {
    DownloadingFlag downloading;
    emit_server_status_event("downloading");

    fs::path install_dir = storage::sidecar_app_root(home) / "node";
    fs::path executable = install_dir / "bin" / "node";
    std::error_code ec;

    struct stat st {};
    if (::stat(executable.c_str(), &st) == 0) {
        if (is_node_version_valid(executable.string())) return NodeLookup(executable.string());
        console::out("⚠️  Downloaded Node.js at {} is below v{}; removing it before installing v{}",
                     executable.string(), PINNED_NODE_VERSION, PINNED_NODE_VERSION);
        fs::remove_all(install_dir, ec);
        if (ec) {
            console::err("❌ Failed to remove outdated Node.js at {}: {}", install_dir.string(), ec.message());
            return fail(fmt::format("Failed to replace outdated Node.js at {}. Remove that directory and retry.",
                                    install_dir.string()));
        }
    }

    const std::string url = node_download_url();
    const auto timings = download_timings();

    // The archive goes into a folder of our own, never a guessable name in the shared temp folder.
    PrivateTempDir temp;
    if (temp.path.empty()) return fail(fmt::format("Failed to create archive file: {}", std::strerror(errno)));
    const fs::path archive = temp.path / node_archive_name();

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        remove_file(archive);
        return fail(download_failure("the HTTP client could not be created"));
    }

    std::string digest;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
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
        CURL* c = curl.get();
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

        CURLcode rc = curl_easy_perform(c);
        std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

        if (t.bad_status) {
            t.close();
            remove_file(archive);
            return fail(fmt::format("Failed to download Node.js: HTTP status {} returned by {}.", t.status, url));
        }
        if (t.create_error) {
            t.close();
            remove_file(archive);
            return fail(*t.create_error);
        }
        if (!t.response_arrived) {
            t.close();
            remove_file(archive);
            if (rc == CURLE_OK) {
                // A final response without a header block end seen (HTTP/0.9 or the like).
                return fail(download_failure("the server sent no usable response"));
            }
            if (attempt < ATTEMPTS) {
                console::err("⚠️ Node.js download attempt {}/{} failed; retrying", attempt, ATTEMPTS);
                continue;
            }
            return fail(download_failure(cause));
        }
        std::optional<std::string> write_failure;
        if (rc != CURLE_OK || t.body_error) write_failure = t.body_error ? *t.body_error : cause;
        else if (std::fflush(t.file) != 0 || ::fsync(::fileno(t.file)) != 0) write_failure = std::strerror(errno);
        if (write_failure) {
            t.close();
            remove_file(archive);
            if (attempt < ATTEMPTS) {
                console::err("⚠️ Node.js download attempt {}/{} failed while writing; retrying", attempt,
                             ATTEMPTS);
                continue;
            }
            return fail(fmt::format("Failed to write downloaded file: {}", *write_failure));
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        EVP_DigestFinal_ex(t.digest.get(), md, &md_len);
        digest = hex(md, md_len);
        t.close();
        break;
    }

    // Downloaded code runs only when it is the archive the manifest names.
    const auto& manifest = node_runtime_manifest::get();
    auto entry = manifest.platforms.find(std::string(RUNTIME_PLATFORM));
    if (entry == manifest.platforms.end()) {
        remove_file(archive);
        return fail(fmt::format("Refusing to install Node.js: the runtime manifest has no {} entry, so the archive "
                                "cannot be verified.",
                                RUNTIME_PLATFORM));
    }
    if (digest != entry->second.sha256) {
        remove_file(archive);
        return fail(fmt::format(
            "Refusing to install Node.js: the downloaded archive {} has SHA-256 {} but the runtime manifest expects {}. "
            "The file was deleted; nothing was installed.",
            node_archive_name(), digest, entry->second.sha256));
    }

    // The install folder appears only for an archive that passed the check: a refused or failed
    // download leaves no empty runtime folder behind.
    fs::create_directories(install_dir / "bin", ec);
    if (ec) {
        console::err("❌ Failed to create node install directory: {}", ec.message());
        return {};
    }

    console::out("📦 Extracting Node.js...");
    process::SpawnOptions tar;
    tar.program = "tar";
    tar.args = {"-xzf", archive.string(), "-C", install_dir.string(), "--strip-components=1"};
    tar.in = process::Stdio::inherit;
    bool unpacked = false;
    if (auto child = process::spawn(tar)) {
        auto status = child->wait_for(timings.unpack);
        if (status && *status) {
            unpacked = (*status)->success();
        } else {
            (void)child->kill(SIGKILL);
            (void)child->wait();
        }
    }
    remove_file(archive);
    if (!unpacked) return fail("Failed to extract Node.js archive. Please check disk space and permissions.");

    console::out("✅ Node.js installed successfully");
    return NodeLookup(executable.string());
}

NodeSource downloaded_node_source(std::string home) {
    return {"downloaded", [home = std::move(home)] { return download_and_install_node(home); }};
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_download_timings(DownloadTimings timings) {
    *panic_guard::lock_recovered(TIMINGS, "set download timings") = timings;
}
}  // namespace testing
#endif

}  // namespace node
