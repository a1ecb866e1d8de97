// Sleep prevention and power events. The pages switch an idle-sleep inhibitor on and off
// (`set_prevent_sleep`, mirrored in the tray), and the local web server hears when the machine
// goes to sleep and when it wakes (POST "{server}/api/native/power/internal"), from logind's
// PrepareForSleep signal or, where there is no logind, from a wall-clock gap detector.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace power {

// True while the prevent-sleep inhibitor is held at the pages' request; the exit clean-up
// takes it (sets it false) and then releases the inhibitor.
extern std::atomic<bool> prevent_sleep_active;

// Starts the sleep monitor, or the gap detector where the monitor cannot start (waiting at
// most the monitor's bound for logind's answer), and says on the console which runs. Once.
void start_monitor();

// `start_monitor` on a thread of its own: returns at once.
void init(const shell::AppHandle& app);

// Wall-clock milliseconds since the Unix epoch (0 if the clock reads earlier).
std::uint64_t now_ms();

// The body of a power report: {"event", "timestampMs", "sleepStartMs"} in this order,
// "sleepStartMs" null when not known.
nlohmann::ordered_json power_event_payload(std::string_view event, std::uint64_t timestamp_ms,
                                           std::optional<std::uint64_t> sleep_start_ms);

// Posts one power event to the local web server (2 s for the whole request) and prints how it
// went; never retried.
void report_power_event(std::string_view event, std::uint64_t timestamp_ms,
                        std::optional<std::uint64_t> sleep_start_ms);

// Body of `set_prevent_sleep`: the new state, or the inhibitor's error text (then nothing
// changed).
std::expected<bool, std::string> set_prevent_sleep(const shell::AppHandle& app, bool enabled,
                                                   const std::optional<std::string>& status_label);

// Reply of `get_power_status`: {"preventSleepActive": bool}.
nlohmann::ordered_json get_power_status();

}  // namespace power
