// Supervision of the local web server: the single-flight start with its runtime sources and
// readiness wait, the per-child process monitor, the watchdog that restarts a dead server,
// the `restart_server` command and every way of stopping the Node.js child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/runtime.hpp"
#include "base/panic_guard.hpp"
#include "node/process_slot.hpp"
#include "base/process.hpp"

namespace shell {
class AppHandle;
}

namespace node {

// ---- state ------------------------------------------------------------------------------


// Single-flight guard of `start_nextjs_server`.
extern std::atomic<bool> STARTUP_IN_PROGRESS;
// At most one orderly or panic-hook stop runs at a time.
extern std::atomic<bool> IS_CLEANING;
// The resource folder the window shell gave the first start.
extern panic_guard::Mutex<std::optional<std::filesystem::path>> RESOURCE_DIR;

// ---- timings ----------------------------------------------------------------------------

struct SupervisorTimings {
    std::chrono::milliseconds readiness_pass{50};
    std::chrono::milliseconds http_deadline{60000};
    std::chrono::milliseconds db_deadline{600000};
    std::chrono::milliseconds watchdog_interval{30000};
    std::chrono::milliseconds watchdog_restart_delay{5000};
    std::chrono::milliseconds term_grace{500};
};
// The timings in force (test builds may shorten them).
const SupervisorTimings& supervisor_timings();

// ---- start ------------------------------------------------------------------------------

// Frees the port and deletes stale standard-error captures of processes that no longer run.
void cleanup_before_start(const shell::AppHandle& app);

// Starts the first start of the program on a new thread (the setup hook calls this).
void spawn_production_start_thread(const shell::AppHandle& app);

// Starts the web server on a start thread of its own, unless a start is already running.
void start_nextjs_server(const shell::AppHandle& app);

// Tries the sources in order until one starts the server. Returns the runtime's path, or the
// final failure text: a lookup's own failure when it was the one cause (every other source had
// no runtime), otherwise the summary of every attempt.
std::expected<std::string, std::string> start_with_first_working_node(
    const std::vector<NodeSource>& sources,
    const std::function<std::expected<void, std::string>(const std::string& name,
                                                         const std::string& path)>& try_candidate);

// Whether a try's failure ends the whole start at once: the database upgrade or another
// program on the port stopped it, not the runtime, so every other runtime would fail the same
// way (and the managed one would be downloaded for nothing).
bool ends_every_try(std::string_view failure);

// The final failure text for an attempt list ("Tried: ...").
std::string all_candidates_failed_text(const std::vector<std::string>& attempts);

// The start-up error for a failed start: the failure, the first five lines of the captured
// standard error and the exit code when there are any.
std::string compose_start_failure(std::string failure, const std::optional<std::string>& captured,
                                  std::optional<int> exit_code);

// The crash text of a child that exited during start-up.
std::string startup_crash_text(std::string_view source, std::optional<int> exit_code,
                               std::string_view captured);

// GET /ping on 127.0.0.1:3415; true when the status line holds " 200 ".
bool ping_sidecar_http();
// Whether an HTTP answer's first line holds " 200 " (the probe's rule).
bool ping_answer_is_ready(std::string_view answer);

// Whether a file name is a standard-error capture of some process, and whose.
std::optional<std::uint32_t> capture_file_pid(std::string_view name);

// ---- monitor, watchdog, restart, stop ---------------------------------------------------

// Starts the watchdog of the child that the slot holds now; it watches that child only.
void spawn_watchdog_thread();

// Body of the page command `restart_server`.
std::expected<void, std::string> restart_server();

// The orderly stop: terminates the child's process group and frees port 3415. A second stop
// while one runs returns at once.
void cleanup_nodejs_process();
// The stop of the exit clean-up: no child is launched any more, a stop that is running is waited
// for instead of skipped, and then whatever the slot holds is stopped, so the server's group
// never outlives the program.
void cleanup_nodejs_process_for_exit();
// The non-blocking stop of the process failure hook.
void cleanup_nodejs_process_from_panic_hook();
// Stops the child of a failed start attempt; the child stays in the slot for its monitor.
void terminate_failed_startup_child();

}  // namespace node
