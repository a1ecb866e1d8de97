#include "node/runtime.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/console.hpp"
#include "node/manifest.hpp"
#include "node/region.hpp"
#include "node/text.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "app/startup_metrics.hpp"
#include "app/storage.hpp"
#include "base/threads.hpp"

namespace node {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::atomic<std::int64_t> PROBE_TIMEOUT_MS{15'000};
std::atomic<std::int64_t> PREFETCH_WAIT_MS{30'000};

// The one-message channel between the prefetch thread and the collector.
struct PrefetchChannel {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::optional<std::string>> message;
    bool sender_alive = true;
};

// The sending end: dropping it closes the channel.
struct PrefetchSender {
    std::shared_ptr<PrefetchChannel> channel;
    explicit PrefetchSender(std::shared_ptr<PrefetchChannel> c) : channel(std::move(c)) {}
    PrefetchSender(PrefetchSender&& o) noexcept : channel(std::move(o.channel)) {}
    PrefetchSender(const PrefetchSender&) = delete;
    ~PrefetchSender() {
        if (!channel) return;
        std::lock_guard lock(channel->m);
        channel->sender_alive = false;
        channel->cv.notify_all();
    }
    void send(std::optional<std::string> value) {
        std::lock_guard lock(channel->m);
        if (!channel->message) channel->message = std::move(value);
        channel->cv.notify_all();
    }
};

std::atomic<bool> PREFETCH_SET{false};
panic_guard::Mutex<std::shared_ptr<PrefetchChannel>> SYSTEM_NODE_PREFETCH;

// Runs a probe with empty standard input, captured output, our environment and folder.
std::optional<process::RunResult> run_probe(const std::string& program, std::vector<std::string> args) {
    process::SpawnOptions opts;
    opts.program = program;
    opts.args = std::move(args);
    auto result = process::run(opts, probe_timeout());
    if (!result) return std::nullopt;
    return *result;
}

bool probe_succeeded(const std::optional<process::RunResult>& r) {
    return r && !r->timed_out && r->status.success();
}

bool starts_with_shebang(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char head[2];
    if (!in.read(head, 2)) return false;
    return head[0] == '#' && head[1] == '!';
}

bool metadata_readable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

fs::path app_root_for(const std::string& home) { return storage::sidecar_app_root(home); }

}  // namespace

std::chrono::milliseconds probe_timeout() { return std::chrono::milliseconds(PROBE_TIMEOUT_MS.load()); }

std::string home_text() {
    const char* home = std::getenv("HOME");
    if (!home || !region::is_valid_utf8(home)) return {};
    return home;
}

std::optional<NodeRelease> parse_node_release(std::string_view s) {
    s = text::trim(s);
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    auto first_dot = s.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    auto rest = s.substr(first_dot + 1);
    auto second_dot = rest.find('.');
    if (second_dot == std::string_view::npos) return std::nullopt;
    auto major = text::parse_unsigned<std::uint32_t>(s.substr(0, first_dot));
    auto minor = text::parse_unsigned<std::uint32_t>(rest.substr(0, second_dot));
    auto third = rest.substr(second_dot + 1);
    third = third.substr(0, third.find('.'));
    size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    if (!major || !minor || digits == 0) return std::nullopt;
    auto patch = text::parse_unsigned<std::uint32_t>(third.substr(0, digits));
    if (!patch) return std::nullopt;
    return NodeRelease{*major, *minor, *patch};
}

bool node_release_meets_pin(std::string_view version) {
    auto release = parse_node_release(version);
    if (!release) return false;
    auto pin = parse_node_release(PINNED_NODE_VERSION);
    if (!pin) panic_guard::panic("PINNED_NODE_VERSION must be major.minor.patch");
    if (release->major != REQUIRED_NODE_MAJOR) return false;
    return *release >= *pin;
}

bool is_node_version_valid(const std::string& path) {
    if (starts_with_shebang(path)) {
        console::out("⚠️  Node.js at {} is a shell wrapper script, not a binary executable", path);
        return false;
    }
    auto version_run = run_probe(path, {"--version"});
    if (!probe_succeeded(version_run)) return false;
    std::string out = text::lossy_utf8(version_run->out);
    std::string_view trimmed = text::trim(out);
    if (trimmed.empty() || trimmed.front() != 'v') return false;
    std::string version(trimmed.substr(1));
    auto major = text::parse_unsigned<std::uint32_t>(std::string_view(version).substr(0, version.find('.')));
    if (!major) return false;
    if (*major != REQUIRED_NODE_MAJOR) {
        console::out(
            "⚠️  Node.js at {} is v{}, requires v{}.x (bundled native modules are built against Node {}'s ABI) — invalid",
            path, version, REQUIRED_NODE_MAJOR, REQUIRED_NODE_MAJOR);
        return false;
    }
    if (!node_release_meets_pin(version)) {
        console::out(
            "⚠️  Node.js at {} is v{}, requires v{} within v{}.x (bundled native modules stay on Node {}'s ABI; "
            "October 2026 security fixes start at this release) — invalid",
            path, version, PINNED_NODE_VERSION, REQUIRED_NODE_MAJOR, REQUIRED_NODE_MAJOR);
        return false;
    }
    if (!probe_succeeded(run_probe(path, {"-e", "require('path')"}))) {
        console::out(
            "⚠️  Node.js at {} reports v22 but require('path') failed — binary may be corrupted or missing native modules",
            path);
        return false;
    }
    return true;
}

std::optional<std::string> find_system_node(const std::string& home) {
    // 1-2: the user's login shell.
    std::string shell = "bash";
    if (const char* s = std::getenv("SHELL"); s && region::is_valid_utf8(s)) shell = s;
    auto shell_run = run_probe(shell, {"-l", "-c", "which node 2>/dev/null || echo ''"});
    if (probe_succeeded(shell_run)) {
        std::string out = text::lossy_utf8(shell_run->out);
        auto all_lines = text::lines(out);
        std::string line(all_lines.empty() ? std::string_view{} : text::trim(all_lines.front()));
        if (!line.empty()) {
            std::error_code ec;
            fs::path canonical = fs::canonical(line, ec);
            if (ec) {
                console::out(
                    "⚠️  System Node.js at {} is a broken symlink (target not found), will download new version...", line);
            } else if (metadata_readable(canonical) && is_node_version_valid(canonical.string())) {
                console::out("✅ Found system Node.js at: {}", canonical.string());
                console::out("   └─ Symlink resolved from {} — v22 binary, native modules OK", line);
                return canonical.string();
            } else {
                console::out("⚠️  System Node.js at {} failed validation, will download new version...",
                             canonical.string());
            }
        }
    }
    // 3: the fixed list.
    const std::string candidates[] = {
        (app_root_for(home) / "node" / "bin/node").string(),
        "/usr/local/bin/node",
        "/opt/homebrew/bin/node",
        fmt::format("{}/.nvm/versions/node/v{}/bin/node", home, PINNED_NODE_VERSION),
        fmt::format("{}/.local/share/fnm/node-versions/v{}/installation/bin/node", home, PINNED_NODE_VERSION),
        fmt::format("{}/.local/share/fnm/aliases/default/bin/node", home),
    };
    for (const auto& candidate : candidates) {
        if (!metadata_readable(candidate)) continue;
        if (is_node_version_valid(candidate)) {
            console::out("✅ Found valid Node.js at fixed path: {}", candidate);
            console::out("   └─ v22 binary, native modules OK");
            return candidate;
        }
        console::out("⚠️  Fixed path Node.js at {} failed validation, will download new version...", candidate);
    }
    return std::nullopt;
}

void prefetch_system_node() {
    auto channel = std::make_shared<PrefetchChannel>();
    {
        bool expected = false;
        if (!PREFETCH_SET.compare_exchange_strong(expected, true)) return;
        *panic_guard::lock_recovered(SYSTEM_NODE_PREFETCH, "read system node prefetch") = channel;
    }
    std::string home = home_text();
    auto body = [sender = PrefetchSender(channel), home]() mutable {
        startup_metrics::record_stage("runtime_prefetch", "started");
        console::out("🔍 Searching for system Node.js...");
        auto found = panic_guard::catch_unwind_guarded_str("system node prefetch",
                                                           [&] { return find_system_node(home); });
        std::optional<std::string> result = found ? *found : std::nullopt;
        startup_metrics::record_stage("runtime_prefetch", result ? "completed" : "unavailable");
        sender.send(std::move(result));
    };
    if (!threads::spawn_thread("tovrane-runtime-prefetch", std::move(body)))
        console::out("⚠️  Could not start the background Node.js lookup");
}

PrefetchOutcome take_prefetched_system_node() {
    if (!PREFETCH_SET.load()) return NoPrefetchResult{};
    // The slot's lock stays held during the wait, so a second collector waits behind the first.
    auto slot = panic_guard::lock_recovered(SYSTEM_NODE_PREFETCH, "read system node prefetch");
    auto channel = *slot;
    if (!channel) return NoPrefetchResult{};
    std::unique_lock lock(channel->m);
    auto wait = std::chrono::milliseconds(PREFETCH_WAIT_MS.load());
    bool ready = channel->cv.wait_for(lock, wait, [&] { return channel->message || !channel->sender_alive; });
    if (channel->message) {
        auto message = std::move(*channel->message);
        channel->message.reset();
        channel->sender_alive = false;  // the one message is taken: the channel is closed and empty
        if (message) return *message;
        return NoSystemRuntime{};
    }
    if (ready) return NoPrefetchResult{};
    console::out(
        "⚠️  The background Node.js lookup did not finish within {}s — the managed runtime will be used instead",
        wait.count() / 1000);
    return NoSystemRuntime{};
}

NodeSource system_node_source(std::string home) {
    return {"system", [home = std::move(home)]() -> std::optional<std::string> {
                std::optional<std::string> found;
                auto outcome = take_prefetched_system_node();
                if (std::holds_alternative<NoPrefetchResult>(outcome)) {
                    console::out("🔍 Searching for system Node.js...");
                    found = find_system_node(home);
                } else if (auto* path = std::get_if<std::string>(&outcome)) {
                    found = *path;
                }
                if (!found) {
                    console::out(
                        "⚠️  No usable system Node.js was found — either none is installed and on PATH, or one was "
                        "found and rejected (in which case the reason was logged just above). The remaining sources "
                        "will be tried.");
                    return std::nullopt;
                }
                if (is_downloaded_runtime(*found, home))
                    console::out(
                        "ℹ️  Runtime at {} is the copy previously downloaded by Tovrane, not a system installation",
                        *found);
                return found;
            }};
}

std::optional<fs::path> bundled_node_executable(const fs::path& resource_dir) {
    const auto& manifest = node_runtime_manifest::get();
    if (manifest.platforms.empty()) return std::nullopt;
    auto entry = manifest.platforms.find(std::string(RUNTIME_PLATFORM));
    if (entry == manifest.platforms.end()) return std::nullopt;
    fs::path exe = resource_dir / "runtime" / entry->second.executable;
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec)) return std::nullopt;
    return exe;
}

NodeSource bundled_node_source(std::string resource_dir) {
    return {"bundled", [resource_dir = std::move(resource_dir)]() -> std::optional<std::string> {
                auto exe = bundled_node_executable(resource_dir);
                if (!exe) {
                    console::out("⚠️  The app bundle does not carry a Node.js runtime — falling back to downloading one");
                    return std::nullopt;
                }
                console::out("📦 Using the Node.js runtime bundled with the app");
                return text::lossy_utf8(exe->string());
            }};
}

bool is_downloaded_runtime(const fs::path& path, const std::string& home) {
    if (home.empty()) return false;
    fs::path root = app_root_for(home) / "node";
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root adds an empty component
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<std::string> get_node_version() {
    auto r = run_probe("node", {"--version"});
    if (!probe_succeeded(r)) return std::nullopt;
    return std::string(text::trim(text::lossy_utf8(r->out)));
}

fs::path path_for_node(const fs::path& path) {
    const std::string& s = path.native();
    if (!region::is_valid_utf8(s) || !s.starts_with(R"(\\?\)")) return path;
    std::string_view rest = std::string_view(s).substr(4);
    if (rest.starts_with(R"(UNC\)")) return fs::path(std::string(R"(\\)") + std::string(rest.substr(4)));
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && static_cast<unsigned char>(rest[0]) < 0x80 && rest[1] == ':')
        return fs::path(std::string(rest));
    return path;
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_probe_timeout(std::chrono::milliseconds timeout) { PROBE_TIMEOUT_MS = timeout.count(); }
void set_prefetch_wait(std::chrono::milliseconds wait) { PREFETCH_WAIT_MS = wait.count(); }
void reset_prefetch() {
    *panic_guard::lock_recovered(SYSTEM_NODE_PREFETCH, "read system node prefetch") = nullptr;
    PREFETCH_SET = false;
}
}  // namespace testing
#endif

}  // namespace node
