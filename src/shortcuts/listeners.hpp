// The two keyboard shortcut listeners: the voice-input shortcut (a modifier+key combination,
// reported when it goes down and when it comes up) and the screen-capture key (reported when
// pressed, at most once per 5 s). Each registered shortcut gets one key poller of the window
// shell, a thread that reads the global keyboard state every 25 ms; nothing is grabbed.
//
// One listener of each kind runs at a time. Registration, unregistration and the listener's
// own end are serialised per kind, and every listener has its own stop token, so an
// unregistration never stops (or revives) a listener other than the one it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/key_state.hpp"

namespace shortcuts {

// Where a listener's events go: the event name and its payload {"shortcut","state"}.
using EventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

inline constexpr std::string_view VOICE_EVENT = "voice-input-shortcut";
inline constexpr std::string_view CAPTURE_EVENT = "screen-capture-shortcut";

// Both answer the shortcut text unchanged, or the rejection text. A registration while a
// listener of that kind runs answers the text at once and keeps the running listener.
std::expected<std::string, std::string> register_voice_input_shortcut_impl(EventSink sink,
                                                                           std::string_view shortcut);
std::expected<std::string, std::string> register_screen_capture_shortcut_impl(EventSink sink,
                                                                              std::string_view shortcut);

// Stop the kind's listener and wait for its thread (a poll period and one keyboard read at
// most). Nothing runs: nothing happens.
void stop_voice_input_listener();
void stop_screen_capture_listener();

// Whether a listener of the kind is running now (for tests and diagnostics).
bool voice_input_listener_running();
bool screen_capture_listener_running();

// The quiet time after a screen-capture event during which further presses are dropped.
inline constexpr std::chrono::milliseconds CAPTURE_DEBOUNCE{5000};
// The polling itself is the window shell's key poller (shell/key_state.hpp).
inline constexpr std::chrono::milliseconds POLL_PERIOD = shell::keys::POLL_PERIOD;
inline constexpr std::chrono::milliseconds READY_WAIT = shell::keys::READY_WAIT;

}  // namespace shortcuts
