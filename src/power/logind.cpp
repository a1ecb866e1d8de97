/*
 * Talks to logind over the system bus for two separate purposes. acquire and release hold and drop
 * a blocking idle inhibitor, guarded by a mutex. start_sleep_monitor runs a thread that listens
 * for PrepareForSleep and keeps a delay inhibitor, so that the sleep report can go out before the
 * machine suspends. Both share one cached bus connection and the same Inhibit call, and in both an
 * inhibitor lasts exactly as long as its descriptor stays open.
 */
#include "power/logind.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/errno_message.hpp"
#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "power/power.hpp"
#include "common/gobject_ref.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"

namespace power::platform {
namespace {

constexpr const char* LOGIN1 = "org.freedesktop.login1";
constexpr const char* LOGIN1_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIN1_MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* WHO = "Tovrane";
constexpr const char* IDLE_WHY = "Tovrane is running tasks";
constexpr const char* SLEEP_WHY = "Tovrane tells its local server that the machine sleeps";
// Limits the wait for the Inhibit reply; making the bus connection is not covered by it.
constexpr int CALL_TIMEOUT_MS = 2000;
constexpr auto MONITOR_READY_BOUND = std::chrono::seconds(5);

using Bus = sys::Ref<GDBusConnection>;

// The prevent-sleep inhibitor's descriptor while it is held.
panic_guard::Mutex<std::optional<sys::UniqueFd>> ASSERTION_ID;

// One private connection to the system bus for the process: a private one, so that a bus that
// goes away never ends the process the way the shared connection's exit-on-close would. A
// closed one is replaced on next use. Never destroyed: the monitor thread runs until the
// process has ended.
std::mutex& BUS_MUTEX = *new std::mutex;
Bus& BUS = *new Bus;

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Returns a reference of the caller's own, so the connection stays valid for that caller even if
// another thread replaces the cached one.
std::expected<Bus, std::string> system_bus() {
  {
    std::lock_guard lock(BUS_MUTEX);
    if (BUS && !g_dbus_connection_is_closed(BUS.get())) return sys::retain(BUS.get());
  }
  // Connected outside the lock: a bus that stalls holds up only this caller.
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return std::unexpected(error_text(error));
  Bus made = sys::adopt(g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!made) return std::unexpected(error_text(error));
  // GLib turns exit-on-close on for message bus connections it hands out as shared ones; this
  // makes sure it is off here too.
  g_dbus_connection_set_exit_on_close(made.get(), FALSE);
  std::lock_guard lock(BUS_MUTEX);
  // Another thread may have connected while the lock was free. The first live connection stored
  // wins, and a later caller drops its own and uses the stored one.
  if (!BUS || g_dbus_connection_is_closed(BUS.get())) BUS = std::move(made);
  return sys::retain(BUS.get());
}

// logind's Inhibit: the descriptor that holds the inhibitor until it is closed.
std::expected<sys::UniqueFd, std::string> inhibit(const char* what, const char* why, const char* mode) {
  Bus bus = TRY(system_bus());
  g_autoptr(GError) error = nullptr;
  GUnixFDList* fds_raw = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), LOGIN1, LOGIN1_PATH, LOGIN1_MANAGER, "Inhibit",
      g_variant_new("(ssss)", what, WHO, why, mode), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      CALL_TIMEOUT_MS, nullptr, &fds_raw, nullptr, &error);
  sys::Ref<GUnixFDList> fds(fds_raw);
  if (reply == nullptr) return std::unexpected(error_text(error));
  // The "h" in the reply is an index into the descriptor list sent along with the message, not a
  // descriptor itself. It is checked against the list's length before use, so a reply without a
  // list or with a bad index becomes an error.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
    return std::unexpected(std::string("logind sent no inhibitor descriptor"));
  const int fd = g_unix_fd_list_get(fds.get(), index, &error);  // a close-on-exec duplicate
  if (fd < 0) return std::unexpected(error_text(error));
  return sys::UniqueFd(fd);
}

// ---- the sleep monitor ------------------------------------------------------------------

// The delay inhibitor; touched only on the monitor thread (and never destroyed under it).
std::optional<sys::UniqueFd>& DELAY_INHIBITOR = *new std::optional<sys::UniqueFd>;

// Closing the inhibitor before a sleep uses it up, so each wake needs a new one. One that is still
// held is kept, and a failure is only printed, which leaves the next wake to try again.
void take_delay_inhibitor() {
  if (DELAY_INHIBITOR) return;
  auto fd = inhibit("sleep", SLEEP_WHY, "delay");
  if (!fd) {
    console::out("⚠️ Failed to take the sleep delay inhibitor: {}", fd.error());
    return;
  }
  DELAY_INHIBITOR = std::move(*fd);
}

// logind sends this signal twice for a sleep, with true before it and false after it. The guard
// keeps a C++ exception from unwinding into GLib's C code.
void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer) {
  (void)panic_guard::catch_unwind_guarded_str("power system callback", [parameters] {
    // g_variant_get requires a matching type, so a signal of another shape is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    if (start) {
      // The report first (bounded at 2 s), then the acknowledgement: closing the delay
      // inhibitor lets the machine sleep.
      report_power_event("will-sleep", now_ms(), std::nullopt);
      DELAY_INHIBITOR.reset();
    } else {
      report_power_event("did-wake", now_ms(), std::nullopt);
      take_delay_inhibitor();
    }
  });
}

// Carries the monitor thread's start result to the waiting caller. The first answer stands, and
// ended covers a thread that finished without giving one, so the caller need not wait out the full
// bound.
struct Readiness {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> answer;
  bool ended = false;

  void set(bool value) {
    {
      std::lock_guard lock(mutex);
      if (!answer) answer = value;
    }
    changed.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
};

// Returns only when setup fails. After that the loop runs for good, since nothing else holds a
// pointer with which to quit it.
void run_sleep_monitor(Readiness& ready) {
  sys::Ref<GMainContext> context(g_main_context_new());
  // GLib delivers a subscription's signals to the context that is the thread's default at the time
  // of subscribing. This must therefore come before the subscription, or the loop below would not
  // run the callback.
  g_main_context_push_thread_default(context.get());
  auto bus = system_bus();
  if (!bus) {
    console::out("⚠️ logind sleep subscription failed: {}", bus.error());
    ready.set(false);
    return;
  }
  // Only the name's owner can send it: the bus routes signals by the match's sender.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus->get(), LOGIN1, LOGIN1_MANAGER, "PrepareForSleep", LOGIN1_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_prepare_for_sleep, nullptr, nullptr);
  // Taken after subscribing, so a sleep that this inhibitor delays is also one whose signal
  // arrives. Callbacks wait for the loop to run, so none can see DELAY_INHIBITOR before it is
  // filled below.
  auto delay = inhibit("sleep", SLEEP_WHY, "delay");
  if (!delay) {
    // Without the inhibitor the monitor counts as failed, so the subscription is taken back as
    // well.
    g_dbus_connection_signal_unsubscribe(bus->get(), subscription);
    console::out("⚠️ logind sleep subscription failed: {}", delay.error());
    ready.set(false);
    return;
  }
  DELAY_INHIBITOR = std::move(*delay);
  // Has to precede the loop, which does not return; otherwise the caller would wait the full 5 s
  // and get false.
  ready.set(true);
  sys::Ref<GMainLoop> loop(g_main_loop_new(context.get(), FALSE));
  g_main_loop_run(loop.get());
}

}  // namespace

// True means that both the subscription and the delay inhibitor are in place.
bool start_sleep_monitor() {
  // Shared ownership, because the caller may give up after 5 s while the thread still has to write
  // its answer.
  auto ready = std::make_shared<Readiness>();
  auto thread = threads::spawn_thread("power-sleep-monitor", [ready] {
    auto stopped = panic_guard::catch_unwind_guarded_str("power sleep monitor thread",
                                                         [&ready] { run_sleep_monitor(*ready); });
    if (!stopped)
      logging::get("power::platform")->error("[power] Sleep monitor thread stopped: {}", stopped.error());
    ready->end();
  });
  if (!thread) {
    console::out("⚠️ Failed to spawn power sleep monitor thread: {}", thread.error());
    return false;
  }
  std::unique_lock lock(ready->mutex);
  ready->changed.wait_for(lock, MONITOR_READY_BOUND,
                          [&] { return ready->answer.has_value() || ready->ended; });
  // No answer, whether from a timeout or an early end of the thread, counts as false.
  return ready->answer.value_or(false);
}

// Holds the lock across the call to logind, so two callers at once still create a single
// inhibitor. Calls are not counted: after two acquires, one release lets go.
std::expected<bool, std::string> acquire() {
  auto held = panic_guard::lock_recovered(ASSERTION_ID, "power assertion id");
  if (*held) return true;
  auto fd = inhibit("idle", IDLE_WHY, "block");
  if (!fd)
    return std::unexpected(fmt::format("{}.Inhibit failed with status {}", LOGIN1_MANAGER, fd.error()));
  *held = std::move(*fd);
  return true;
}

void release() {
  auto held = panic_guard::lock_recovered(ASSERTION_ID, "power assertion id");
  // Emptying the slot first means that it no longer counts as held even if closing reports an
  // error. With nothing held, the call does nothing.
  std::optional<sys::UniqueFd> taken = std::exchange(*held, std::nullopt);
  if (taken && taken->close() != 0)
    console::out("⚠️ Releasing the idle inhibitor failed: {}", sys::errno_message());
}

}  // namespace power::platform
