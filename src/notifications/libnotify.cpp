/*
 * Shows notifications through libnotify and turns the user's action on one into an app event. Each
 * notification carries its data as heap JSON, while the app handle is looked up only when the
 * action arrives, so actions do nothing until a handle has been registered. A shown notification
 * keeps its reference until its closed signal.
 */
#include <libnotify/notify.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/console.hpp"
#include "base/panic_guard.hpp"
#include "notifications/notify.hpp"
#include "tray/tray.hpp"

namespace notify {
namespace {

constexpr const char* APP_NAME = "Tovrane";
constexpr const char* CLICKED_EVENT = "notification-clicked";

panic_guard::Mutex<std::optional<shell::AppHandle>> CLICK_TARGET;

// The GLib buffer is copied into the returned string and then freed by g_autofree.
std::string escaped(const std::string& text) {
  g_autofree gchar* markup = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  return markup;
}

// Runs on the main loop when the server reports the user's action.
void on_action(NotifyNotification*, char*, gpointer user_data) {
  (void)panic_guard::catch_unwind_guarded_str("notification action", [user_data] {
    const auto* data = static_cast<const nlohmann::json*>(user_data);
    // The handle is copied out, so the lock is not held while the window is shown and the event
    // emitted.
    std::optional<shell::AppHandle> app =
        *panic_guard::lock_recovered(CLICK_TARGET, "notification click target");
    if (!app) return;
    tray::show_main_window(*app);
    app->emit(CLICKED_EVENT, *data);
  });
}

void free_data(gpointer user_data) {
  delete static_cast<nlohmann::json*>(user_data);
}

// The notification's own reference, dropped once the server says it closed.
void on_closed(NotifyNotification* notification, gpointer) {
  g_object_unref(notification);
}

}  // namespace

std::expected<void, std::string> send_notification(const shell::AppHandle&, const std::string& title,
                                                   const std::string& body, bool, const DataEntries& data) {
  // The library is initialised by the first call that needs it.
  if (!notify_is_initted() && !notify_init(APP_NAME))
    return std::unexpected(std::string("Failed to initialise the notification library"));
  NotifyNotification* notification =
      notify_notification_new(escaped(title).c_str(), escaped(body).c_str(), nullptr);
  auto entries = std::make_unique<nlohmann::json>(nlohmann::json::object());
  for (const auto& [key, value] : data) (*entries)[key] = value;
  // release() hands the JSON over to libnotify, which frees it through free_data.
  notify_notification_add_action(notification, "default", "Open", on_action, entries.release(), free_data);
  g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    // Nothing was shown, so the reference is dropped here instead of in on_closed.
    g_object_unref(notification);
    return std::unexpected(std::move(text));
  }
  return {};
}

void report_clicks(const shell::AppHandle& app) {
  auto target = panic_guard::lock_recovered(CLICK_TARGET, "notification click target");
  // The first handle stays; later calls change nothing.
  if (!*target) *target = app;
}

}  // namespace notify
