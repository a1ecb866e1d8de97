#include "power/power.hpp"

#include <chrono>

#include "base/console.hpp"
#include "base/threads.hpp"
#include "power/gap_detector.hpp"
#include "power/logind.hpp"
#include "power/power_report.hpp"
#include "shell/page_limits.hpp"
#include "tray/tray.hpp"
#include "common/try.hpp"

namespace power {

std::atomic<bool> prevent_sleep_active{false};

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

nlohmann::ordered_json power_event_payload(std::string_view event, std::uint64_t timestamp_ms,
                                           std::optional<std::uint64_t> sleep_start_ms) {
  nlohmann::ordered_json payload;
  payload["event"] = event;
  payload["timestampMs"] = timestamp_ms;
  payload["sleepStartMs"] = sleep_start_ms ? nlohmann::ordered_json(*sleep_start_ms) : nullptr;
  return payload;
}

void report_power_event(std::string_view event, std::uint64_t timestamp_ms,
                        std::optional<std::uint64_t> sleep_start_ms) {
  post_power_event(power_event_url(), event, power_event_payload(event, timestamp_ms, sleep_start_ms).dump());
}

void start_monitor() {
  if (platform::start_sleep_monitor()) {
    console::out("🔋 Power monitor started (logind sleep notifications)");
    return;
  }
  console::out("⚠️ logind power notifications unavailable, falling back to gap detector");
  spawn_gap_detector();
  console::out("🔋 Power monitor started (wall-clock gap detector)");
}

void init(const shell::AppHandle&) {
  // Reaching logind takes a connection to the system bus and a call, which a stalled bus holds
  // up to the monitor's bound: the start waits for them on a thread of its own, never on the
  // main thread while the windows are coming up.
  if (!threads::spawn_thread("power-monitor-start", start_monitor)) start_monitor();
}

std::expected<bool, std::string> set_prevent_sleep(const shell::AppHandle& app, bool enabled,
                                                   const std::optional<std::string>& status_label) {
  // The label becomes a tray menu item's text.
  if (status_label && status_label->size() > shell::MAX_TITLE_BYTES)
    return std::unexpected(shell::text_too_long("statusLabel", shell::MAX_TITLE_BYTES));
  if (enabled) {
    TRY(platform::acquire());

  } else {
    platform::release();
  }
  prevent_sleep_active.store(enabled);
  tray::update_prevent_sleep_item(app, enabled, status_label);
  console::out("🔋 Prevent-sleep assertion {}", enabled ? "active" : "released");
  return enabled;
}

nlohmann::ordered_json get_power_status() {
  nlohmann::ordered_json status;
  status["preventSleepActive"] = prevent_sleep_active.load();
  return status;
}

}  // namespace power
