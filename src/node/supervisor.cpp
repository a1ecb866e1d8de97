/*
 * Starts the local web server under the first Node.js runtime that works, watches it, and restarts
 * or stops it. A start gathers its inputs on the calling thread, then a background thread tries
 * each source in turn until the child answers HTTP and the database upgrade has finished. Success
 * raises the running flag and launches a watchdog tied to that child; failure ends in a stored
 * start-up error. The child lives in one mutex-guarded slot, and two atomic flags keep starts and
 * stops from overlapping. Code that sleeps or waits releases the slot first and checks the process
 * id again afterwards.
 */
#include "node/supervisor.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/lifecycle.hpp"
#include "base/console.hpp"
#include "base/logging.hpp"
#include "node/db_upgrade.hpp"
#include "node/launch.hpp"
#include "node/port_owner.hpp"
#include "node/startup_metrics_file.hpp"
#include "node/status.hpp"
#include "node/download.hpp"
#include "node/region.hpp"
#include "node/text.hpp"
#include "node/port_cleanup.hpp"
#include "base/process.hpp"
#include "shell/app.hpp"
#include "shell/unique_fd.hpp"
#include "app/startup_metrics.hpp"
#include "app/storage.hpp"
#include "base/threads.hpp"

namespace node {

// Taken by start_nextjs_server and held until the background start has ended, so a second start in
// that time is skipped rather than queued.
std::atomic<bool> STARTUP_IN_PROGRESS{false};
// Held by whichever stop is running. Ordinary and panic-hook stops give up when it is taken, while
// the exit stop waits on it.
std::atomic<bool> IS_CLEANING{false};
// Empty until the shell has supplied a folder; resolve_resource_dir then works from the
// executable's location.
panic_guard::Mutex<std::optional<std::filesystem::path>> RESOURCE_DIR;

namespace {

constexpr std::uint16_t PORT = SERVER_PORT;
constexpr const char* NO_HANDLE_REASON =
    "no AppHandle is available. It is stored by the app setup hook, so an unset handle means "
    "setup never ran.";




// Whole seconds, rounded down, for progress messages: 1.9 s left shows as 1, and a passed deadline
// as 0 rather than a negative number.
long long seconds_left(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
}

// An unset variable and one that is not valid UTF-8 look the same to callers: both give the empty
// text.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !region::is_valid_utf8(v)) return {};
    return v;
}

std::string lossy(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// The slot stays locked for as long as the returned guard lives, so callers keep it in a short
// inner block.
panic_guard::MutexGuard<std::optional<process::Child>> lock_slot(std::string_view during) { return panic_guard::lock_recovered(*nodejs_process(), during); }

// SIGTERM to the child's group and the child, a grace period, then SIGKILL to both. The
// signals go through the handle, so a child that was already reaped is never signalled by
// its (possibly reused) process id.
void terminate_child_handle(process::Child& child) {
    console::out("🔨 Terminating Node.js process via PID ({})...", child.pid());
    (void)child.kill_group(SIGTERM);
    (void)child.kill(SIGTERM);
    // The full grace is slept even if the child exits sooner. The caller has already taken the
    // child out of the slot, so no lock is held meanwhile.
    std::this_thread::sleep_for(supervisor_timings().term_grace);
    (void)child.kill_group(SIGKILL);
    (void)child.kill(SIGKILL);
}

}  // namespace

const SupervisorTimings& supervisor_timings() {
    // Built once, on first use, with thread-safe initialization; the defaults go to test_timer by
    // name, and the results then hold for the rest of the process.
    static const SupervisorTimings value = [] {
        SupervisorTimings t;
        t.readiness_pass = lifecycle::test_timer("readiness_pass", t.readiness_pass);
        t.http_deadline = lifecycle::test_timer("http_deadline", t.http_deadline);
        t.db_deadline = lifecycle::test_timer("db_deadline", t.db_deadline);
        t.watchdog_interval = lifecycle::test_timer("watchdog_interval", t.watchdog_interval);
        t.watchdog_restart_delay = lifecycle::test_timer("watchdog_restart_delay", t.watchdog_restart_delay);
        t.term_grace = lifecycle::test_timer("term_grace", t.term_grace);
        return t;
    }();
    return value;
}


// ---- texts ------------------------------------------------------------------------------

std::string all_candidates_failed_text(const std::vector<std::string>& attempts) {
    std::string summary = "No runtime sources were configured.";
    if (!attempts.empty()) {
        // Two attempts give, for instance, "Tried: system (unavailable); bundled (failed: x)." An
        // empty list keeps the sentence above instead.
        summary = "Tried: ";
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            if (i) summary += "; ";
            summary += attempts[i];
        }
        summary += ".";
    }
    // The text before the first dot: "22.23.4" gives "22".
    auto major = PINNED_NODE_VERSION.substr(0, PINNED_NODE_VERSION.find('.'));
    return fmt::format(
        "No Node.js runtime could start the backend. {} Only Node.js v{} or a later v{}.x is usable: "
        "the bundled native modules are built against Node {}'s ABI (NODE_MODULE_VERSION 127), so "
        "v23+ cannot load them. Install Node.js v{} from https://nodejs.org, then retry.",
        summary, PINNED_NODE_VERSION, major, major, PINNED_NODE_VERSION);
}

std::string compose_start_failure(std::string failure, const std::optional<std::string>& captured,
                                  std::optional<int> exit_code) {
    std::string message = std::move(failure);
    // With failure "Start failed.", captured lines "a" and "b" and exit code 1, the result is
    // "Start failed | Node.js error: a | b (exit code: 1)". Trailing dots and spaces go only when
    // captured text follows.
    if (captured && !captured->empty()) {
        while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
        auto lines = text::lines(*captured);
        // Keeps the first five lines, so a long stack trace does not swamp the message shown to
        // the user.
        if (lines.size() > 5) lines.resize(5);
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) joined += " | ";
            joined += lines[i];
        }
        message = fmt::format("{} | Node.js error: {}", message, joined);
    }
    if (exit_code) message = fmt::format("{} (exit code: {})", message, *exit_code);
    return message;
}

// Source "system", code 1 and two captured lines beginning "Error: x" give "system Node.js crashed
// during startup (exit code: 1): Error: x [see logs]". Without a code the parenthesis is left out,
// and an empty first line reads "unknown error".
std::string startup_crash_text(std::string_view source, std::optional<int> exit_code,
                               std::string_view captured) {
    auto lines = text::lines(captured);
    std::string first = lines.empty() ? std::string() : std::string(text::trim(lines.front()));
    return fmt::format("{} Node.js crashed during startup{}: {}{}", source,
                       exit_code ? fmt::format(" (exit code: {})", *exit_code) : std::string(),
                       first.empty() ? std::string("unknown error") : first,
                       lines.size() >= 2 ? " [see logs]" : "");
}

// ---- readiness probe --------------------------------------------------------------------

bool ping_answer_is_ready(std::string_view answer) {
    auto first = answer.substr(0, answer.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // The surrounding spaces tie the match to the status field: "HTTP/1.1 200 OK" passes and
    // "HTTP/1.1 503 Busy" does not. An empty answer fails as well.
    return text::lossy_utf8(first).find(" 200 ") != std::string::npos;
}

// Does one blocking exchange with the loopback address and closes the socket on every return. A
// refused connection is the normal result while the server is still booting, so failures are not
// logged.
bool ping_sidecar_http() {
    shell::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    const int fd = socket.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    // The limits apply to each call, not to the whole exchange. A server that accepts but stays
    // silent can hold a readiness pass for 30 seconds, and the start's deadlines are looked at
    // only after the ping returns.
    timeval read_limit{30, 0}, write_limit{2, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
    auto request = fmt::format(
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nAccept: */*\r\n\r\n", PORT);
    std::string_view rest(request);
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // whole application. A partial send is continued from the remaining text.
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string buffer;
    char piece[256];
    // Bounds what a peer that never ends its headers can make us store. The last read may pass the
    // bound by up to 255 bytes.
    while (buffer.size() < 4096) {
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream, an error and the read limit all end the loop, and whatever arrived so far
        // is still judged.
        if (n <= 0) break;
        buffer.append(piece, static_cast<std::size_t>(n));
        // The blank line ends the headers; the body is not needed because the status line decides.
        if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    }
    return ping_answer_is_ready(buffer);
}

// ---- stale captures ---------------------------------------------------------------------

std::optional<std::uint32_t> capture_file_pid(std::string_view name) {
    constexpr std::string_view prefix = "node_stderr_", suffix = ".log";
    // 16 is the 12-byte prefix plus the 4-byte suffix, so the length subtraction below cannot
    // wrap. At exactly 16 the middle is empty and the missing separator rejects the name.
    if (name.size() < 16 || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    auto middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // "node_stderr_4321_7.log" leaves "4321_7", which splits into process id 4321 and sequence 7.
    // Both must parse, so files that merely resemble captures are not taken for them.
    auto sep = middle.find('_');
    if (sep == std::string_view::npos) return std::nullopt;
    auto pid = text::parse_unsigned<std::uint32_t>(middle.substr(0, sep));
    auto seq = text::parse_unsigned<std::uint64_t>(middle.substr(sep + 1));
    if (!pid || !seq) return std::nullopt;
    return pid;
}

// Frees the port, then deletes captures left by processes that no longer run. Clean-up is best
// effort: a missing log folder or a file that cannot be removed does not stop the start.
void cleanup_before_start(const shell::AppHandle&) {
    console::out("🔍 Checking for existing processes on port {}...", PORT);
    port_cleanup::cleanup_port(PORT);

    auto logs = storage::get_data_dir() / "logs";
    std::error_code ec;
    std::filesystem::directory_iterator it(logs, ec);
    if (!ec) {
        std::size_t removed = 0;
        auto own = static_cast<std::uint32_t>(::getpid());
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            auto name = it->path().filename().native();
            if (!region::is_valid_utf8(name)) continue;
            auto pid = capture_file_pid(name);
            // Captures of this very process are kept, as they may still be in use.
            if (!pid || *pid == own) continue;
            bool gone;
            // Such a number does not fit a positive pid_t. Cast, it would turn negative and make
            // kill address a process group, so it is taken as gone without asking.
            if (*pid > 0x7fffffffu) {
                gone = true;
            } else if (*pid == 0) {
                // kill with process id 0 addresses our own group, which says nothing about the
                // file's owner, so the file stays.
                gone = false;
            } else {
                // Signal 0 only checks existence. EPERM means the process exists under another
                // user, so that file is kept; a reused process id likewise keeps an old file until
                // a later start.
                gone = ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM;
            }
            if (!gone) continue;
            std::error_code rm;
            if (std::filesystem::remove(it->path(), rm)) ++removed;
        }
        if (removed) {
            console::out("🧹 Removed {} stale Node stderr log(s)", removed);
        }
    }
    auto legacy = std::filesystem::temp_directory_path(ec) / "tovrane_node_stderr.log";
    std::error_code rm;
    if (!ec && std::filesystem::remove(legacy, rm)) {
        console::out("🧹 Removed pre-0.6.2 stderr log at {}", lossy(legacy));
    }
}

// ---- start ------------------------------------------------------------------------------

namespace {

// Everything a start needs, gathered once before its thread runs. The candidates share it
// read-only, so they differ in name and executable path alone.
struct StartInputs {
    std::filesystem::path resource_dir;
    std::string home;
    std::filesystem::path server_script;
    std::filesystem::path standalone;
    std::string db_path;
    std::string search_path;
    std::string user;
    std::string shell;
    std::string agent_tmp;
};

// Prefers the folder supplied by the shell, then the executable's own folder, or its sibling
// Resources folder in a bundle layout. If the executable cannot be resolved, the current folder is
// used.
std::filesystem::path resolve_resource_dir() {
    {
        auto stored = panic_guard::lock_recovered(RESOURCE_DIR, "read resource dir");
        if (*stored) return **stored;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path dir = ec ? std::filesystem::path(".") : exe.parent_path();
    if (dir.filename() == "MacOS" && dir.has_parent_path()) {
        // canonical fails when the folder does not exist, and the executable's folder is then
        // returned instead.
        auto resolved = std::filesystem::canonical(dir.parent_path() / "Resources", ec);
        if (!ec) return resolved;
    }
    return dir;
}

// Puts known runtime folders ahead of the inherited PATH, with the shipped runtime's first. If
// only /home/u/.local/bin exists and PATH is /usr/bin, the result is
// "/home/u/.local/bin:/usr/bin".
std::string start_search_path(const std::string& home, const std::string& path_env) {
    std::vector<std::string> folders;
    if (auto bundled = bundled_node_executable(resolve_resource_dir()); bundled && bundled->has_parent_path()) {
        auto text = lossy(bundled->parent_path());
        if (!text.empty()) folders.push_back(text);
    }
    auto root = lossy(storage::sidecar_app_root(home) / "node" / "bin");
    for (auto folder : {fmt::format("{}/Library/pnpm", home),
                        fmt::format("{}/.nvm/versions/node/v{}/bin", home, PINNED_NODE_VERSION),
                        fmt::format("{}/.local/bin", home), root,
                        fmt::format("{}/.local/share/fnm/shims", home),
                        fmt::format("{}/.local/share/fnm/node-versions/v{}/installation/bin", home,
                                    PINNED_NODE_VERSION)}) {
        folders.push_back(folder);
    }
    std::string joined;
    for (const auto& folder : folders) {
        std::error_code ec;
        // Absent folders are dropped, and so are those whose check fails, since the error code is
        // not looked at.
        if (!std::filesystem::exists(folder, ec)) continue;
        if (!joined.empty()) joined += ":";
        joined += folder;
    }
    // Returns PATH as it is; joining would leave a leading colon, which a shell reads as the
    // current folder.
    if (joined.empty()) return path_env;
    return fmt::format("{}:{}", joined, path_env);
}

// Tries a folder under home, then one in the system temp folder named after our process id, such
// as tovrane-claude-4321. If both fail the first path is returned anyway, so the start goes on and
// the problem shows on the console.
std::string choose_agent_tmp(const std::string& home) {
    std::filesystem::path first = std::filesystem::path(home) / ".cache" / "tovrane-tmp";
    auto made = ensure_private_directory(first);
    if (made) return lossy(first);
    console::err("⚠️  Claude Code temp directory is unavailable ({}); trying a private system-temp fallback",
                 made.error());
    std::error_code ec;
    auto fallback = std::filesystem::temp_directory_path(ec) / fmt::format("tovrane-claude-{}", ::getpid());
    auto second = ensure_private_directory(fallback);
    if (second) return lossy(fallback);
    console::err("⚠️  Claude Code fallback temp directory is unavailable: {}", second.error());
    return lossy(first);
}

// Forgets what earlier children left behind, so a start (and each of its attempts) reads only
// the exit record of its own child.
void clear_child_exit_record() {
    *panic_guard::lock_recovered(NODEJS_STDERR, "clear node stderr") = std::nullopt;
    *panic_guard::lock_recovered(NODEJS_EXIT_CODE, "clear node exit code") = std::nullopt;
}

// After a child ended during start-up: its monitor records its captured standard error at its
// next pass. Waits for that record (bounded), so the crash text is this child's own.
std::optional<std::string> wait_for_captured_stderr() {
    // One and a half monitor intervals leave room for a full pass plus some delay: an interval of
    // 200 ms would allow 300 ms. With none recorded by then, the caller reports an unknown error.
    auto deadline = std::chrono::steady_clock::now() + monitor_interval() * 3 / 2;
    for (;;) {
        if (auto text = *panic_guard::lock_recovered(NODEJS_STDERR, "read startup node stderr")) return text;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Runs one candidate from launch to a decided result. Success needs both an HTTP answer from our
// own child and a finished upgrade; a child exit, a failed upgrade, a foreign listener or a passed
// deadline ends the try. Failures after the launch record metrics and stop the child before
// returning.
std::expected<void, std::string> try_candidate(const StartInputs& in, const std::shared_ptr<DbUpgrade>& upgrade,
                                               const std::string& name, const std::string& node_path) {
    const auto& t = supervisor_timings();
    auto try_started = std::chrono::steady_clock::now();
    startup_metrics::record_stage("port_cleanup", "started");
    // Repeated for each candidate, because a server left from the previous try would keep the port
    // from the next one.
    port_cleanup::cleanup_port(PORT);
    startup_metrics::record_stage("port_cleanup", "completed");

    // Checked after the clean-up, so a quit that began during it still prevents the launch.
    if (lifecycle::SCHEDULER_STOPPED.load()) return std::unexpected(std::string("the app is quitting"));
    clear_child_exit_record();
    LaunchInputs launch;
    launch.node_path = node_path;
    launch.server_script = in.server_script;
    launch.standalone_dir = in.standalone;
    launch.resource_dir = in.resource_dir;
    launch.database_path = in.db_path;
    launch.home = in.home;
    launch.search_path = in.search_path;
    launch.user = in.user;
    launch.shell = in.shell;
    launch.agent_temp_dir = in.agent_tmp;
    launch.upgrade = upgrade;
    if (auto launched = try_start_nextjs(launch); !launched) {
        console::err("⚠️  {} Node.js failed to start: {}", name, launched.error());
        // A failed launch may already have put a child in the slot. No metrics are recorded on
        // this path, as the waiting phase they measure has not begun.
        terminate_failed_startup_child();
        return std::unexpected(fmt::format("{} Node.js failed: {}", name, launched.error()));
    }

    console::out("⏳ Waiting for server to be ready...");
    auto child_started = std::chrono::steady_clock::now();
    startup_metrics::record_stage("http_ready", "started");
    auto http_deadline = child_started + t.http_deadline;
    auto upgrade_started = upgrade->started_at();
    // The upgrade is shared by all candidates, so its time runs from its own start and not from
    // this try. With a limit of 60 s and an upgrade begun 20 s ago, this candidate has 40 s left.
    auto db_deadline = (upgrade_started ? *upgrade_started : std::chrono::steady_clock::now()) + t.db_deadline;
    bool answered = false, upgrade_done = false;
    std::optional<std::chrono::nanoseconds> ready_after;

    // Captures by reference, so it reports the value `ready_after` has when called: empty before
    // the first HTTP answer and set from then on.
    auto metrics = [&](bool success, std::optional<std::string> error) {
        auto now = std::chrono::steady_clock::now();
        record_startup_metrics(success, name, now - child_started, now - try_started, std::move(error),
                               ready_after, DB_INIT_MS.load());
    };
    // Metrics are taken before the child is stopped, which keeps the termination grace out of the
    // recorded attempt time.
    auto upgrade_failure = [&](const std::string& text) -> std::expected<void, std::string> {
        startup_metrics::record_stage("http_ready", "upgrade_failed");
        console::err("⚠️  {}", text);
        metrics(false, text);
        terminate_failed_startup_child();
        return std::unexpected(text);
    };

    // Returns the text unchanged: ends_every_try expects the port prefix at its very start, so a
    // candidate's name in front would let the next runtime be tried.
    auto port_failure = [&](const std::string& text) -> std::expected<void, std::string> {
        startup_metrics::record_stage("http_ready", "port_taken");
        console::err("⚠️  {}", text);
        metrics(false, text);
        terminate_failed_startup_child();
        return std::unexpected(text);
    };
    // The group our child leads (its process id), for telling its listener from others'.
    pid_t child_group = 0;

    for (;;) {
        std::this_thread::sleep_for(t.readiness_pass);

        std::optional<process::ExitStatus> exited;
        {
            // The exit status is copied out under the lock and handled after its release, since
            // waiting for the captured text takes time. `child_group` keeps its last value if the
            // slot empties.
            auto slot = lock_slot("check node process");
            if (*slot) {
                child_group = (*slot)->pid();
                auto polled = (*slot)->try_wait();
                if (!polled) {
                    // A failed poll is logged and the child is treated as still running; the
                    // deadlines still bound the wait.
                    console::err("⚠️  Failed to poll Node.js during startup: {}", polled.error());
                } else if (*polled) {
                    exited = **polled;
                }
            }
        }
        if (exited) {
            console::out("⚠️  Node.js process crashed during startup!");
            // The message must come from this child's own standard error and exit status, not
            // from whatever an older child left.
            auto captured = wait_for_captured_stderr().value_or("");
            auto code = exited->code();
            // The causes are asked in order: a failed upgrade, then a foreign port holder, and
            // only then the runtime itself. The first two would hit the next runtime as well,
            // while a plain crash lets it be tried.
            auto outcome = upgrade->outcome();
            if (auto* failed = std::get_if<UpgradeFailed>(&outcome)) return upgrade_failure(failed->message);
            // A server that could not listen because another program holds the port: that
            // program, not the runtime, is what the user has to deal with.
            if (auto held = foreign_holder_text(PORT, child_group)) return port_failure(*held);
            startup_metrics::record_stage("http_ready", "crashed");
            auto text = startup_crash_text(name, code, captured);
            console::err("⚠️  {}", text);
            metrics(false, text);
            terminate_failed_startup_child();
            return std::unexpected(text);
        }

        // Looked at before the ping in each pass, so a failed upgrade ends the try even while the
        // server is not answering yet.
        if (!upgrade_done) {
            auto outcome = upgrade->outcome();
            if (std::holds_alternative<UpgradeSucceeded>(outcome)) {
                console::out("✅ Database upgrade finished (took {} alongside the server boot)",
                           DB_INIT_MS.load());
                upgrade_done = true;
            } else if (auto* failed = std::get_if<UpgradeFailed>(&outcome)) {
                return upgrade_failure(failed->message);
            } else if (std::chrono::steady_clock::now() >= db_deadline) {
                return upgrade_failure(fmt::format(
                    "[sqlite-migration] Database upgrade did not finish within {}s; server startup stopped.",
                    std::chrono::duration_cast<std::chrono::seconds>(t.db_deadline).count()));
            }
        }

        if (!answered) {
            if (ping_sidecar_http()) {
                // The answer counts only when it came from our own child: a listener of another
                // program that port clean-up could not stop would otherwise get the main window
                // and the native bridge.
                if (auto foreign = check_port_is_ours(PORT, child_group)) return port_failure(*foreign);
                answered = true;
                // Fixed once at the first accepted answer. The server is not pinged again after
                // it; later passes watch for the child's exit and the upgrade.
                ready_after = std::chrono::steady_clock::now() - child_started;
                console::out("✅ Server is ready on port {}! (took {} from process spawn to answering HTTP)",
                           PORT, text::format_duration(*ready_after));
            } else if (std::chrono::steady_clock::now() >= http_deadline) {
                startup_metrics::record_stage("http_ready", "timeout");
                console::err("⚠️  Server did not answer HTTP on port {}", PORT);
                auto text = fmt::format("{} Node.js started but server not listening", name);
                metrics(false, text);
                terminate_failed_startup_child();
                return std::unexpected(text);
            } else {
                console::out("⏳ Waiting for server... ({}s left)", seconds_left(http_deadline));
                // Skips the rest of the pass, whose message says that the server is already up.
                continue;
            }
        }

        // Either half may finish first; the try succeeds in the pass where both hold.
        if (answered && upgrade_done) {
            startup_metrics::record_stage("http_ready", "completed");
            metrics(true, std::nullopt);
            console::out("✅ Server started successfully with {} Node.js! (total startup took {} since spawn began)",
                       name, text::format_duration(std::chrono::steady_clock::now() - try_started));
            return {};
        }
        console::out("⏳ Server is up, waiting for the database upgrade... ({}s left)",
                   seconds_left(db_deadline));
    }
}

void start_thread_body(const StartInputs& in) {
    console::out("⏳ Spawning Node.js process...");
    // Order is preference: a usable system runtime wins over the shipped one, and the download is
    // looked up last, when the other two gave no working server.
    std::vector<NodeSource> sources{system_node_source(in.home), bundled_node_source(lossy(in.resource_dir)),
                                    downloaded_node_source(in.home)};
    // One upgrade object serves all candidates, so a later candidate picks up its existing state
    // and start time.
    auto upgrade = DbUpgrade::create();
    auto started = start_with_first_working_node(
        sources, [&](const std::string& name, const std::string& path) { return try_candidate(in, upgrade, name, path); });
    if (started) {
        // The running flag is set before the start flag is released and before the event goes out,
        // so a page that polls on the event already sees "running".
        NEXTJS_STARTED.store(true);
        STARTUP_IN_PROGRESS.store(false);
        emit_server_status_event("running");
        spawn_watchdog_thread();
        return;
    }
    NEXTJS_STARTED.store(false);
    // Released before the error is published, so a retry prompted by that error is not turned away
    // as a start in progress.
    STARTUP_IN_PROGRESS.store(false);
    console::err("❌ All Node.js candidates failed. {}", started.error());
    std::optional<std::string> captured = *panic_guard::lock_recovered(NODEJS_STDERR, "read final startup node stderr");
    if (!captured || captured->empty()) {
        // Falls back to the text kept from an earlier failed child when the current record is
        // missing or empty. If both are empty, no captured text is added to the message.
        captured = *panic_guard::lock_recovered(LAST_FAILED_STARTUP_STDERR, "read displaced startup node stderr");
        if (captured && captured->empty()) captured.reset();
    }
    auto code = *panic_guard::lock_recovered(NODEJS_EXIT_CODE, "read final startup node exit code");
    set_startup_error(compose_start_failure(started.error(), captured, code));
}

}  // namespace

// These two failures do not depend on the runtime, so trying another would only repeat them. The
// migration marker counts anywhere in the text, the port prefix only at its start.
bool ends_every_try(std::string_view failure) {
    return failure.find(SQLITE_MIGRATION_MARKER) != std::string_view::npos ||
           failure.starts_with(port_failure_prefix(PORT));
}

// Returns the path of the first runtime that `try_one` accepts, looking up a later source only
// after the earlier ones failed. An empty list gives the summary saying that no sources were
// configured.
std::expected<std::string, std::string> start_with_first_working_node(
    const std::vector<NodeSource>& sources,
    const std::function<std::expected<void, std::string>(const std::string&, const std::string&)>& try_one) {
    std::vector<std::string> attempts;
    // Why sources found nothing, when they said; and how many runtimes were tried and failed.
    std::vector<std::string> lookup_failures;
    std::size_t failed_tries = 0;
    for (const auto& source : sources) {
        startup_metrics::record_stage("runtime_resolve", "started");
        // A source without a lookup function counts as having no runtime; calling an empty
        // std::function would throw.
        auto found = source.lookup ? source.lookup() : NodeLookup();
        startup_metrics::record_stage("runtime_resolve", found.path ? "completed" : "unavailable");
        if (!found.path) {
            attempts.push_back(fmt::format("{} (unavailable)", source.name));
            if (found.failure) lookup_failures.push_back(*found.failure);
            continue;
        }
        const auto& path = *found.path;
        console::out("🔄 Trying {} Node.js at: {}", source.name, path);
        auto outcome = try_one(source.name, path);
        if (outcome) return path;
        // Passed on as it is, without the summary, because the remaining sources were not tried.
        if (ends_every_try(outcome.error())) return std::unexpected(outcome.error());
        attempts.push_back(fmt::format("{} (failed: {})", source.name, outcome.error()));
        ++failed_tries;
    }
    // A lookup's own failure (a download that could not be made) is what the user needs to see
    // only when it was the one cause: every other source simply had no runtime. When a runtime
    // was tried and failed, its failure is the story, told in the summary of every attempt.
    if (failed_tries == 0 && lookup_failures.size() == 1) return std::unexpected(lookup_failures.front());
    // With the system and shipped runtimes absent and the download failing, the download's reason
    // alone is returned above. Had the shipped runtime been tried and failed, this summary would
    // list all three.
    return std::unexpected(all_candidates_failed_text(attempts));
}

void start_nextjs_server(const shell::AppHandle& app) {
    // Once the exit clean-up has begun no server is started any more: it would outlive the app.
    if (lifecycle::SCHEDULER_STOPPED.load()) return;
    bool expected = false;
    // The exchange tests and takes the flag in one step, so of two callers at the same moment only
    // one goes on. From here each early way out has to release it.
    if (!STARTUP_IN_PROGRESS.compare_exchange_strong(expected, true)) {
        console::out("⚠️  Startup already in progress, skipping");
        return;
    }
    // Stored before the first step that can report a failure, since events are emitted through the
    // stored handle.
    store_app_handle(app);
    *panic_guard::lock_recovered(LAST_FAILED_STARTUP_STDERR, "clear displaced startup stderr") = std::nullopt;
    // Each start reads only what its own children leave behind.
    clear_child_exit_record();

    console::out("🚀 Starting Next.js server in production mode...");
    StartInputs in;
    in.resource_dir = resolve_resource_dir();
    console::out("📂 Resource directory: {}", logging::quoted(in.resource_dir.native()));
    in.standalone = in.resource_dir / "_up_" / ".next" / "standalone";
    in.server_script = in.standalone / "apps" / "web" / "server.js";

    std::error_code ec;
    (void)std::filesystem::status(in.server_script, ec);
    // Checked before any runtime is looked up, so an incomplete installation is reported as such
    // and not as a runtime failure.
    if (ec || !std::filesystem::exists(in.server_script, ec)) {
        auto text = fmt::format(
            "Next.js server not found at: {}. This may happen if the app was moved after installation. "
            "Please reinstall Tovrane from the official download page.",
            logging::quoted(in.server_script.native()));
        console::err("❌ {}", text);
        set_startup_error(text);
        NEXTJS_STARTED.store(false);
        STARTUP_IN_PROGRESS.store(false);
        return;
    }
    console::out("📦 Found Next.js server at: {}", logging::quoted(in.server_script.native()));
    console::out("📂 Working directory: {}", logging::quoted(in.standalone.native()));

    auto path_env = env_text("PATH");
    in.home = env_text("HOME");
    in.search_path = start_search_path(in.home, path_env);
    in.user = env_text("USER");
    in.shell = env_text("SHELL");
    in.db_path = lossy(storage::get_data_dir() / "data.db");
    in.agent_tmp = choose_agent_tmp(in.home);
    console::out("📍 Environment variables being passed to Node.js:");

    // The inputs move into the thread, so they must not be used below this call. The caller
    // returns at once and learns the outcome through the status functions.
    auto spawned = threads::spawn_thread("", [in = std::move(in)] {
        auto outcome = panic_guard::catch_unwind_guarded_str("start_nextjs_server thread",
                                                             [&] { start_thread_body(in); });
        if (!outcome) {
            console::err("❌ Node.js startup stopped unexpectedly: {}", outcome.error());
            NEXTJS_STARTED.store(false);
            STARTUP_IN_PROGRESS.store(false);
            // The child is stopped before the error is published, so a retry does not meet a
            // server left from this start.
            cleanup_nodejs_process();
            set_startup_error(outcome.error());
        }
    });
    if (!spawned) {
        // No thread exists to release the flag, and the panic leaves this function; kept set, it
        // would make a later restart skip its start.
        STARTUP_IN_PROGRESS.store(false);
        panic_guard::panic(fmt::format("failed to spawn thread: {}", spawned.error()));
    }
}

// Entry point for the application's first start. The fatal clean-up is registered before the
// thread exists, so it covers the whole start.
void spawn_production_start_thread(const shell::AppHandle& app) {
    panic_guard::set_fatal_cleanup(cleanup_nodejs_process_from_panic_hook);
    threads::spawn_or_panic("", [app] {
        auto outcome = panic_guard::catch_unwind_guarded_str("production sidecar start thread", [&] {
            auto dir = app.resource_dir();
            if (!dir.empty()) {
                *panic_guard::lock_recovered(RESOURCE_DIR, "store resource dir") = std::filesystem::path(dir);
            } else {
                console::err("⚠️  Failed to resolve resource dir, falling back to exe dir: {}",
                           "the window shell has no resource folder");
            }
            startup_metrics::record_stage("previous_process_cleanup", "started");
            // Runs before the start because its stale server and captures belong to earlier
            // processes. It happens once here, while later restarts only free the port.
            cleanup_before_start(app);
            startup_metrics::record_stage("previous_process_cleanup", "completed");
            start_nextjs_server(app);
        });
        // Turns an exception in the preparation into a start-up error; otherwise the pages would
        // go on showing "starting".
        if (!outcome) set_startup_error(outcome.error());
    });
}

// ---- watchdog ---------------------------------------------------------------------------

void spawn_watchdog_thread() {
    // Read on the calling thread, right after the start succeeded, so the watchdog is bound to
    // that start's child. With an empty slot it stays unset and the watchdog ends at its first
    // pass.
    std::optional<pid_t> watched;
    {
        auto slot = lock_slot("watchdog node process handle");
        if (*slot) watched = (*slot)->pid();
    }
    threads::spawn_or_panic("", [watched] {
        auto outcome = panic_guard::catch_unwind_guarded_str("node watchdog thread", [&] {
            const auto& t = supervisor_timings();
            for (;;) {
                std::this_thread::sleep_for(t.watchdog_interval);
                bool dead = false;
                {
                    auto slot = lock_slot("watchdog node process handle");
                    // A watchdog belongs to the child its start launched: once that child left
                    // the slot (stopped, or replaced by a restart) this watchdog has nothing to do.
                    if (!*slot || !watched || (*slot)->pid() != *watched) return;
                    auto polled = (*slot)->try_wait();
                    if (!polled) {
                        console::err("⚠️  Watchdog failed to poll Node.js: {}", polled.error());
                        // Unlike during start-up, a failed poll counts as a death here: the loop
                        // has no deadline, so an unpollable child would otherwise go unnoticed
                        // forever.
                        dead = true;
                    } else {
                        dead = polled->has_value();
                    }
                }
                if (!dead) continue;

                console::err("⚠️  Watchdog detected Node.js process is dead");
                // Cleared before the event and the delay, so polls stop reporting "running" while
                // the restart is pending.
                NEXTJS_STARTED.store(false);
                emit_crash_event("Server process died unexpectedly. Restarting...");
                console::err("🔄 Auto-restarting in 5 seconds...");
                // Slept without the slot lock, which lets a restart or an exit take over; the
                // check below then ends this watchdog.
                std::this_thread::sleep_for(t.watchdog_restart_delay);
                {
                    // A restart or an exit may have taken over meanwhile.
                    auto slot = lock_slot("watchdog node process handle");
                    if (!*slot || (*slot)->pid() != *watched) return;
                }
                // Empties the slot, ends what the dead server left in its group and frees the
                // port, all of which the new start relies on.
                cleanup_nodejs_process();
                STARTUP_IN_PROGRESS.store(false);
                if (auto handle = stored_app_handle()) {
                    start_nextjs_server(*handle);
                } else {
                    console::err("⚠️  Watchdog cannot restart the sidecar: {}. Restart the application.",
                               NO_HANDLE_REASON);
                    set_startup_error(fmt::format("Watchdog cannot restart the sidecar: {}. Restart the application.",
                                                  NO_HANDLE_REASON));
                }
                // One death ends this watchdog. The new start launches its own on success, so two
                // do not watch the same child.
                return;
            }
        });
        if (!outcome) console::err("⚠️  Node.js watchdog stopped unexpectedly: {}", outcome.error());
    });
}

// ---- restart and stops ------------------------------------------------------------------

std::expected<void, std::string> restart_server() {
    console::out("🔄 Restarting Next.js server...");
    auto handle = stored_app_handle();
    // Checked before anything is changed: without a handle the running server is left alone.
    if (!handle) return std::unexpected(fmt::format("cannot restart the Next.js server: {}", NO_HANDLE_REASON));
    // Cleared before the event below, whose payload carries the stored error; otherwise "starting"
    // would arrive with the old failure text.
    clear_startup_error();
    NEXTJS_STARTED.store(false);
    emit_server_status_event("starting");
    // Emptying the slot also retires the old child's watchdog at its next pass, so it does not
    // restart the server a second time.
    cleanup_nodejs_process();
    start_nextjs_server(*handle);
    // Success means that the start was handed over, not that the server answers; a later failure
    // appears as a start-up error.
    return {};
}

namespace {

// Clears IS_CLEANING on every way out and wakes a stop that waits for it.
struct CleaningFlag {
    // Stored before the notification, because a woken waiter reads the value again and would go
    // back to sleep if it were still true.
    ~CleaningFlag() {
        IS_CLEANING.store(false);
        IS_CLEANING.notify_all();
    }
};

// The body of the orderly stops, run with IS_CLEANING taken.
void stop_child_and_free_port() {
    console::out("🧹 Cleaning up Node.js process...");
    std::optional<process::Child> taken;
    {
        auto slot = lock_slot("cleanup node process handle");
        // Taking the child out leaves the slot empty and the lock free during the grace period.
        // From here this function alone owns the handle.
        taken.swap(*slot);
    }
    if (taken) {
        auto& child = *taken;
        console::out("🔨 Terminating Node.js process via handle (PID: {})...", child.pid());
        // Three cases follow: a failed check sends no signals, a running child gets the graceful
        // stop and is then reaped, and one already ended has its group killed.
        auto polled = child.try_wait();
        if (!polled) {
            console::err("⚠️  Skipping Node.js PID termination after wait check failed: {}", polled.error());
        } else if (!*polled) {
            terminate_child_handle(child);
            (void)child.wait();
        } else {
            // The server itself is gone; whatever it started in its group goes with it.
            (void)child.kill_group(SIGKILL);
        }
        child.close_pipes();
    }
    // Done even when the slot was empty, since a listener without a handle could still hold the
    // port.
    port_cleanup::cleanup_port(PORT);
    console::out("✅ Cleanup completed");
}

}  // namespace

void cleanup_nodejs_process() {
    bool expected = false;
    if (!IS_CLEANING.compare_exchange_strong(expected, true)) {
        console::out("🧹 Cleanup already in progress, skipping...");
        return;
    }
    // Created only after the flag was taken; any earlier, the early return above would clear a
    // flag that belongs to another stop.
    CleaningFlag clear;
    stop_child_and_free_port();
}

void cleanup_nodejs_process_for_exit() {
    // Closed before waiting and before the slot is emptied; a launch let through afterwards could
    // put in a child that this stop no longer sees.
    LaunchGate::close_for_exit();
    // A stop that runs already (a watchdog restart, `restart_server`) may have taken an older
    // child while a newer one is in the slot: skipping would leave that one running after exit.
    bool announced = false;
    // A failed exchange writes true into `expected`, so it is reset each round; left true, the
    // next exchange would succeed against a flag another stop still holds.
    for (bool expected = false; !IS_CLEANING.compare_exchange_strong(expected, true); expected = false) {
        if (!announced) console::out("🧹 Waiting for the running Node.js cleanup to finish...");
        announced = true;
        // Sleeps while the flag is true. Waking does not grant it, as another stop may take it
        // first, so the loop tries again.
        IS_CLEANING.wait(true);
    }
    CleaningFlag clear;
    stop_child_and_free_port();
}

void cleanup_nodejs_process_from_panic_hook() {
    bool expected = false;
    if (!IS_CLEANING.compare_exchange_strong(expected, true)) {
        console::out("🧹 Cleanup already in progress, skipping panic-hook cleanup...");
        return;
    }
    console::out("🧹 Cleaning up Node.js process from panic hook...");
    std::optional<process::Child> taken;
    bool locked = false;
    // The failing thread may itself hold the slot lock, so blocking could hang the process for
    // good. About 50 tries of one millisecond bound the wait.
    for (int i = 0; i < 50 && !locked; ++i) {
        if (auto guard = nodejs_process()->try_lock()) {
            taken.swap(**guard);
            locked = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!locked) {
        console::err("⚠️  Skipping Node.js handle cleanup during panic; handle lock stayed busy");
    } else if (taken) {
        auto& child = *taken;
        console::out("🔨 Terminating Node.js process from panic hook (PID: {})...", child.pid());
        auto polled = child.try_wait();
        if (!polled) {
            console::err("⚠️  Skipping panic-hook Node.js PID termination after wait check failed: {}",
                       polled.error());
        } else if (!*polled) {
            (void)child.kill_group(SIGKILL);
            (void)child.kill(SIGKILL);
        }
        child.close_pipes();
    }
    console::out("✅ Panic-hook cleanup completed");
    IS_CLEANING.store(false);
    IS_CLEANING.notify_all();
}

// Stops the child of a failed try but leaves its handle in the slot, unlike the orderly stops. The
// port is freed even when no child was there.
void terminate_failed_startup_child() {
    std::optional<pid_t> pid;
    {
        auto slot = lock_slot("terminate failed startup child");
        if (*slot) {
            auto& child = **slot;
            pid = child.pid();
            console::out("🔨 Terminating Node.js process via PID ({})...", *pid);
            (void)child.kill_group(SIGTERM);
            (void)child.kill(SIGTERM);
        }
    }
    if (pid) {
        // The lock is released during the grace period, so other threads can reach the slot
        // meanwhile.
        std::this_thread::sleep_for(supervisor_timings().term_grace);
        auto slot = lock_slot("kill failed startup child via handle");
        // The slot may hold another child by now; comparing process ids keeps the kill away from
        // it.
        if (*slot && (*slot)->pid() == *pid) {
            (void)(*slot)->kill_group(SIGKILL);
            (void)(*slot)->kill(SIGKILL);
        }
    }
    port_cleanup::cleanup_port(PORT);
}

}  // namespace node
