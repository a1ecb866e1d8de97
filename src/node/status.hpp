// The program's picture of the local web server for the pages: the status word, whether the
// server answers, the start-up error and the Node.js version; the `server-status` event and
// the `get_server_status` command's record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace node {

struct ServerStatus {
  bool running = false;
  std::string status;  // "starting", "downloading", "running", "error", "crashed"
  std::optional<std::string> error_message;
  std::optional<std::string> node_version;
};

// {running, status, error_message, node_version} in that order; absent values are null.
nlohmann::ordered_json to_json(const ServerStatus& status);

// The server has answered its readiness probe and has not been seen to stop since.
extern std::atomic<bool> nextjs_started;

// How many times the start's outcome changed (the server answered, or a start-up error was
// recorded): a waiter reads it, looks at the state, and then sleeps in `await_start_change`
// until it moves, so an answer wakes it at once instead of at its next look.
std::uint64_t start_changes();
// Counts a change and wakes the waiters; called once `nextjs_started` is set (a start-up error
// counts itself).
void notify_start_change();
// Sleeps until the count differs from `seen`, or at most `limit`.
void await_start_change(std::uint64_t seen, std::chrono::milliseconds limit);
// The managed runtime download is running.
extern std::atomic<bool> downloading_node;

// Records the word as the last status and emits `server-status` (dropped with a message when
// no application handle is stored yet).
void emit_server_status_event(std::string_view status);
// Records "crashed" and emits `server-status` carrying the message (no version is run).
void emit_crash_event(std::string_view message);
// Records a start-up failure: stage "startup" failed, the text stored, status "error" emitted.
void set_startup_error(std::string message);
std::optional<std::string> get_startup_error();
// Clears the start-up error (only the restart command does this).
void clear_startup_error();

// The application handle through which this subsystem emits its events.
void store_app_handle(const shell::AppHandle& handle);
std::optional<shell::AppHandle> stored_app_handle();
// Why nothing can be started or emitted without a stored handle, for the texts that say so.
inline constexpr std::string_view NO_HANDLE_REASON =
    "no AppHandle is available. It is stored by the app setup hook, so an unset handle means setup never ran.";

// Body of the `get_server_status` command; never fails (a caught failure gives "error").
ServerStatus get_server_status();

// Escapes a text for a single-quoted script string literal: \ ' CR LF.
std::string escape_js_string_literal(std::string_view text);

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Test builds only: a recorder that also sees every event emitted, handle or not.
void set_event_sink(std::function<void(const std::string& event, const nlohmann::json& payload)> sink);
// Back to the initial state: "starting", no error, flags false, no handle.
void reset_status();
}  // namespace testing
#endif

}  // namespace node
