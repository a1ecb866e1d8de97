/*
 * Holds the server's shared state and reports it in two ways: by `server-status` events and by the
 * polled get_server_status. The emitters first store the status word and then build a payload, so
 * a poll still sees a word whose event was dropped. Two atomics, the stored error and the last
 * word are combined under a fixed precedence when polled. Separately, a counter with a condition
 * variable lets threads sleep until the start's outcome moves.
 */
#include "node/status.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/console.hpp"
#include "node/runtime.hpp"
#include "base/text.hpp"
#include "base/panic_guard.hpp"
#include "core/startup_metrics.hpp"

namespace node {

std::atomic<bool> nextjs_started{false};
std::atomic<bool> downloading_node{false};

namespace {

constexpr std::string_view EVENT = "server-status";

panic_guard::Mutex<std::string> LAST_SERVER_STATUS{std::string("starting")};
panic_guard::Mutex<std::optional<std::string>> STARTUP_ERROR;
panic_guard::Mutex<std::optional<shell::AppHandle>> APP_HANDLE;

// The count of `start_changes`, and what wakes its waiters.
std::mutex START_CHANGE_LOCK;
std::condition_variable START_CHANGED;
std::uint64_t START_CHANGES = 0;

using EventSink = std::function<void(const std::string&, const nlohmann::json&)>;

#ifdef TOVRANE_TEST_BUILD
panic_guard::Mutex<EventSink> EVENT_SINK;

// A test build's recorder of every event emitted, handle or not.
EventSink event_sink() {
  return *panic_guard::lock_recovered(EVENT_SINK, "read event sink");
}
#else
EventSink event_sink() {
  return {};
}
#endif

// Round-trips through text to turn the ordered payload into the plain json type the sink takes.
void record_emitted(const nlohmann::ordered_json& payload) {
  if (auto sink = event_sink()) sink(std::string(EVENT), nlohmann::json::parse(payload.dump()));
}

// Emits the payload through the handle (a test build's recorder sees it too); `failure` is the
// message format for an emit that fails.
void emit_payload(const std::optional<shell::AppHandle>& handle, const ServerStatus& payload,
                  fmt::format_string<std::string> failure);

}  // namespace

nlohmann::ordered_json to_json(const ServerStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["status"] = s.status;
  j["error_message"] = s.error_message ? nlohmann::ordered_json(*s.error_message) : nullptr;
  j["node_version"] = s.node_version ? nlohmann::ordered_json(*s.node_version) : nullptr;
  return j;
}

void store_app_handle(const shell::AppHandle& handle) {
  *panic_guard::lock_recovered(APP_HANDLE, "store app handle") = handle;
}

std::optional<shell::AppHandle> stored_app_handle() {
  return *panic_guard::lock_recovered(APP_HANDLE, "read app handle");
}

namespace {
void emit_payload(const std::optional<shell::AppHandle>& handle, const ServerStatus& payload,
                  fmt::format_string<std::string> failure) {
  auto json = to_json(payload);
  // Recording comes before the handle check, so a recorder also sees events that have no handle to
  // go through.
  record_emitted(json);
  if (!handle) return;
  try {
    // An exception from the emit is logged and goes no further; callers such as set_startup_error
    // carry on.
    handle->emit_serialized(std::string(EVENT), shell::page_json(json));
  } catch (const std::exception& e) {
    console::err(failure, std::string(e.what()));
  }
}
}  // namespace

void emit_server_status_event(std::string_view status) {
  *panic_guard::lock_recovered(LAST_SERVER_STATUS, "record server status") = std::string(status);
  auto handle = stored_app_handle();
  // Leaving here also avoids running `node --version` for a payload nobody would receive.
  if (!handle && !event_sink()) {
    console::err(
        "⚠️  Dropping server-status event `{}`: no AppHandle to emit through. The polling fallback still reports it. Expected when the watchdog reports a restart it could not perform; anywhere else it means the caller emitted before the setup hook stored the handle (main).",
        status);
    return;
  }
  // The version probe starts a process and may take up to the probe timeout, so this call can
  // block; the status lock was released before it.
  emit_payload(handle, {status == "running", std::string(status), get_startup_error(), get_node_version()},
               "⚠️  Failed to emit server-status event: {}");
}

void emit_crash_event(std::string_view message) {
  *panic_guard::lock_recovered(LAST_SERVER_STATUS, "record crash status") = "crashed";
  emit_payload(stored_app_handle(), {false, "crashed", std::string(message), std::nullopt},
               "⚠️  Failed to emit crash event: {}");
}

// The text is stored before the waiters are woken, so a woken waiter finds it. Waking precedes the
// event, whose version probe could otherwise delay them.
void set_startup_error(std::string message) {
  startup_metrics::record_stage("startup", "failed");
  *panic_guard::lock_recovered(STARTUP_ERROR, "set startup error") = std::move(message);
  notify_start_change();
  emit_server_status_event("error");
}

std::uint64_t start_changes() {
  std::lock_guard lock(START_CHANGE_LOCK);
  return START_CHANGES;
}

void notify_start_change() {
  {
    std::lock_guard lock(START_CHANGE_LOCK);
    // Changed under the lock so that a waiter between its check and its sleep cannot miss the
    // change.
    ++START_CHANGES;
  }
  START_CHANGED.notify_all();
}

void await_start_change(std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(START_CHANGE_LOCK);
  // The predicate returns at once if the count moved after the caller read `seen`, and ignores
  // spurious wake-ups. With seen = 3 and a count already at 4 there is no sleep.
  START_CHANGED.wait_for(lock, limit, [seen] { return START_CHANGES != seen; });
}

std::optional<std::string> get_startup_error() {
  return *panic_guard::lock_recovered(STARTUP_ERROR, "get startup error");
}

void clear_startup_error() {
  *panic_guard::lock_recovered(STARTUP_ERROR, "clear startup error") = std::nullopt;
}

ServerStatus get_server_status() {
  auto result = panic_guard::catch_unwind_guarded_str("get_server_status", [] {
    bool running = nextjs_started.load();
    auto error = get_startup_error();
    bool downloading = downloading_node.load();
    std::string status;
    // Precedence is running, downloading, stored error, then the last emitted word. A word such as
    // "crashed" therefore shows only while no error is stored and neither flag is set.
    if (running)
      status = "running";
    else if (downloading)
      status = "downloading";
    else if (!error)
      status = *panic_guard::lock_recovered(LAST_SERVER_STATUS, "read last server status");
    else
      status = "error";
    return ServerStatus{running, std::move(status), std::move(error), get_node_version()};
  });
  // A caught failure still yields a complete record, with its text as the error message.
  if (result) return *result;
  return ServerStatus{false, "error", result.error(), std::nullopt};
}

// Works byte by byte, which leaves multi-byte UTF-8 intact. For example, `it's` becomes `it\'s`;
// double quotes pass unchanged, so the result suits single-quoted literals alone.
std::string escape_js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_event_sink(std::function<void(const std::string&, const nlohmann::json&)> sink) {
  *panic_guard::lock_recovered(EVENT_SINK, "set event sink") = std::move(sink);
}
void reset_status() {
  *panic_guard::lock_recovered(LAST_SERVER_STATUS, "record server status") = "starting";
  clear_startup_error();
  *panic_guard::lock_recovered(APP_HANDLE, "store app handle") = std::nullopt;
  nextjs_started = false;
  downloading_node = false;
}
}  // namespace testing
#endif

}  // namespace node
