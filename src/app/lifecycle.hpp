// Quitting and relaunching: the one-time clean-up before exit, the exit-signal handlers and
// their watcher, and the relaunch after exit that the updater's restart commands ask for.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace lifecycle {

// Set when an exit signal arrives; taken by the exit-signal watcher when it acts on it.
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
// This program's connection to the display broke while the display still answers: the program
// ends without its event loop as well, but the web server is reachable, so the clean-up is the
// full one (the scheduler stop included), once.
void handle_display_connection_broken();

// What the exit-request thread runs: the pages' flush, the clean-up, then the exit.
void handle_exit_request(const shell::AppHandle& app);
// Starts the exit-request thread for one held-back exit request (fatal when it cannot start).
// From the first one on the instance takes no more launches: a launch now waits for this
// process to end and then starts itself, instead of handing its arguments to an instance that
// is going away.
void spawn_exit_request_thread(const shell::AppHandle& app);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Called first thing in `main`, before
// any thread or child exists: every thread inherits the mask, and so do the helper processes
// WebKit starts, so a signal to the whole process group (Ctrl+C, a closed terminal) reaches this
// program alone. The spawn helper gives this program's own children the default mask back.
void block_exit_signals();
// The fallback handler of SIGTERM, SIGINT and SIGHUP, for a thread that unblocked them: only
// notes the signal.
void handle_exit_signal(int signal_number);
// Called before the program starts any child, with `spawn_exit_signal_watcher` right after: blocks
// the exit signals, opens the descriptor they are read from and installs the fallback handler. A
// signal that comes early must not end the program while a server it started runs on.
void install_exit_signal_handlers();
// Starts the thread that takes the exit signals. With or without the application routed to it:
// when the main loop has not started the quit handshake a few seconds after the first signal, it
// runs the fast clean-up and ends the process itself.
void spawn_exit_signal_watcher();
// Hands the application to the exit-signal thread: the first exit signal (also one that came
// before) becomes an exit request (the pages' flush, then the clean-up); a second one skips the
// rest of the flush.
void route_exit_signals_to(const shell::AppHandle& app);
// The quit handshake has started (main thread, when the first exit request is held back).
void note_exit_handshake_started();

// Takes update::relaunch_on_exit; when it was set, starts the program's own executable again
// (no arguments, a process group of its own, not waited for).
void relaunch_if_requested(const shell::AppHandle& app);

}  // namespace lifecycle
