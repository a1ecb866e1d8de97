// Quitting and relaunching: the one-time clean-up before exit, the exit-signal handlers and
// their watcher, and the relaunch after exit that the updater's restart commands ask for.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}

namespace lifecycle {

// Set by the signal handler; taken by the exit-signal watcher.
extern std::atomic<bool> exit_signal;
// The one-time clean-up has finished.
extern std::atomic<bool> cleanup_done;

// Stops the recording owner, releases the sleep assertion, stops the web server's scheduler
// (not when fast) and the Node.js child. Its first caller raises the quitting flag and runs the
// steps, once per process; a caller that arrives while they run waits until they have finished.
void run_cleanup(bool fast);

// The display went away: the program is about to end without its event loop (no handshake, no
// Exit event), so the clean-up runs here, fast, once.
void handle_display_lost();

// What the exit-request thread runs: the pages' flush, the clean-up, then the exit.
void handle_exit_request(const shell::AppHandle& app);
// Starts the exit-request thread for one held-back exit request (fatal when it cannot start).
void spawn_exit_request_thread(const shell::AppHandle& app);

// The handler of SIGTERM, SIGINT and SIGHUP: only notes the signal and wakes the watcher.
void handle_exit_signal(int signal_number);
// Installed first thing, before the program starts any child: a signal that comes early must
// not end the program while a server it started runs on.
void install_exit_signal_handlers();
// Attaches the watcher to the main loop (its source fires when a signal came, never otherwise).
// The watcher turns the first exit signal into an exit request (the pages' flush, then the
// clean-up); a second one skips the rest of the flush and runs the clean-up at once. The
// handlers stay installed, so no signal ends the process with the server left running.
void spawn_exit_signal_watcher(const shell::AppHandle& app);

// A program to start and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// The relaunch rule for an executable: the first of its ancestors (the path itself first)
// whose extension is exactly "app" is an application bundle, started anew with
// `open -n <bundle>`; without one the executable itself, with no arguments.
Command relaunch_command_for(const std::filesystem::path& executable);

// Takes update::relaunch_on_exit; when it was set, starts the application again, detached.
void relaunch_if_requested(const shell::AppHandle& app);

}  // namespace lifecycle
