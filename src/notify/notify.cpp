// The program's notifications go through the window shell's notification layer
// (shell/notifications.hpp), which owns libnotify and its thread; this file adds the
// program's part: the "default" action carrying the page's data, and what a click does.
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/panic_guard.hpp"
#include "notify/notify.hpp"
#include "shell/notifications.hpp"
#include "tray/tray.hpp"
#include "common/try.hpp"

namespace notify {
namespace {

constexpr const char* APP_NAME = "Tovrane";
constexpr const char* CLICKED_EVENT = "notification-clicked";
// libnotify's own D-Bus calls end within 25 s; the answer comes by then.
constexpr std::chrono::seconds SHOW_WAIT{30};

panic_guard::Mutex<std::optional<shell::AppHandle>> CLICK_TARGET;

// On the notification thread, when the server reports the user's action.
void on_action(const nlohmann::json& data) {
  (void)panic_guard::catch_unwind_guarded_str("notification action", [&data] {
    std::optional<shell::AppHandle> app =
        *panic_guard::lock_recovered(CLICK_TARGET, "notification click target");
    if (!app) return;
    tray::show_main_window(*app);
    app->emit(CLICKED_EVENT, data);
  });
}

}  // namespace

std::expected<void, std::string> send_notification(const shell::AppHandle& app, const std::string& title,
                                                   const std::string& body, bool, const DataEntries& data) {
  shell::notifications::set_app_name(APP_NAME);
  auto entries = std::make_shared<nlohmann::json>(nlohmann::json::object());
  for (const auto& [key, value] : data) (*entries)[key] = value;
  // The app's icon, and its desktop entry (the identifier names both), so that the server shows
  // the notification as the app's own.
  shell::notifications::Notification n{
      .title = title,
      .body = body,
      .icon = app.desktop_icon(),
      .desktop_entry = app.context().identity.identifier,
      .actions = {{"default", "Open"}},
  };
  auto answer = std::make_shared<std::promise<std::expected<std::uint32_t, std::string>>>();
  auto shown = answer->get_future();
  shell::notifications::show(
      std::move(n), [entries](std::uint32_t, const std::string&) { on_action(*entries); }, {},
      [answer](std::expected<std::uint32_t, std::string> r) { answer->set_value(std::move(r)); });
  if (shown.wait_for(SHOW_WAIT) != std::future_status::ready)
    return std::unexpected(std::string("the notification server did not answer"));
  TRY(shown.get());
  return {};
}

void report_clicks(const shell::AppHandle& app) {
  auto target = panic_guard::lock_recovered(CLICK_TARGET, "notification click target");
  if (!*target) *target = app;
}

}  // namespace notify
