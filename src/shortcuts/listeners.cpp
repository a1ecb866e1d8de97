/*
 * Runs a background keyboard listener for the voice shortcut and another for screen capture,
 * turning key states into events. Registration parses the text, builds an edge rule that remembers
 * the previous reading, and starts a poller; its tick asks the rule and passes any result to the
 * sink. Each kind keeps its poller in a mutex-guarded slot, so registering, stopping and querying
 * take turns. Screen capture also shares the time of its last event, for debouncing.
 */
#include "shortcuts/listeners.hpp"

#include <atomic>
#include <bitset>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "shortcuts/key_names.hpp"
#include "shell/key_state.hpp"
#include "common/try.hpp"

namespace shortcuts {
namespace {

auto log() {
  return logging::get("system");
}

struct Listener {
  shell::keys::KeyPoller poller;
};

// One kind of listener: its slot, serialised by its mutex.
struct Kind {
  std::string_view tag;           // "[VoiceInputShortcut]" or "[ScreenCaptureShortcut]"
  std::string_view thread_label;  // label of the listener's guarded scope
  std::string_view slot_label;    // label of the slot lock
  // Can still hold a poller that ended by itself after a read failure, so a filled slot does not
  // prove a live listener.
  panic_guard::Mutex<std::optional<Listener>> slot;
};

// The static outlives each registration call, which matters because the tick and ended lambdas
// hold the kind by reference.
Kind& voice_kind() {
  static Kind kind{"[VoiceInputShortcut]", "voice input listener thread", "voice input listener slot", {}};
  return kind;
}
Kind& capture_kind() {
  static Kind kind{
      "[ScreenCaptureShortcut]", "screen capture listener thread", "screen capture listener slot", {}};
  return kind;
}

// Monotonic milliseconds of the last screen-capture event; 0: none since registration.
std::atomic<std::int64_t> last_enter_trigger_ms{0};

std::int64_t monotonic_ms() {
  // Offset by one so that a clock reading of 0 is never taken for "no event yet".
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;
}

// Decides from one keyboard reading which event (if any) the listener sends.
using EdgeRule = std::function<std::optional<std::string_view>(const shell::keys::KeyboardState&,
                                                               const std::bitset<256>&)>;

std::expected<std::string, std::string> register_listener(Kind& kind, EventSink sink, std::string_view event,
                                                          std::string_view shortcut,
                                                          std::vector<std::string> watched, EdgeRule edge) {
  auto slot = panic_guard::lock_recovered(kind.slot, kind.slot_label);
  // A running listener keeps its old shortcut and sink even when others are passed now; stop it
  // first to change them.
  if (*slot && (*slot)->poller.running()) return std::string(shortcut);
  // A listener that stopped itself after a read failure is released without waiting.
  slot->reset();

  // The event name stays a view inside the tick and must outlive the poller; the shortcut text is
  // copied.
  auto tick = [&kind, sink = std::move(sink), event, text = std::string(shortcut), edge = std::move(edge)](
                  const shell::keys::KeyboardState& keyboard, const std::bitset<256>& keys) mutable {
    const auto state = edge(keyboard, keys);
    if (!state) return;
    nlohmann::ordered_json payload;
    payload["shortcut"] = text;
    payload["state"] = *state;
    // An exception from the sink is logged and goes no further, so the tick still returns
    // normally.
    try {
      sink(std::string(event), payload);
    } catch (const std::exception& e) {
      log()->error("{} Failed to emit event: {}", kind.tag, e.what());
    } catch (...) {
      log()->error("{} Failed to emit event: {}", kind.tag, "unknown failure");
    }
  };
  auto ended = [&kind](const std::string& reason) {
    log()->error("{} Stopping listener after poll failure: {}", kind.tag, reason);
  };
  auto poller = shell::keys::KeyPoller::start(std::string(kind.thread_label), std::move(watched),
                                              std::move(tick), std::move(ended), READY_WAIT);
  // The caller gets the fixed permission text; the actual cause goes only to the log.
  if (!poller) {
    log()->error("{} Listener init failed: {}", kind.tag, poller.error());
    return std::unexpected(std::string(ACCESSIBILITY_REQUIRED));
  }
  *slot = Listener{std::move(*poller)};
  return std::string(shortcut);
}

// Empties the slot first, yet holds its lock until stop() returns, so a concurrent registration
// cannot start a new poller before then.
void stop_listener(Kind& kind) {
  auto slot = panic_guard::lock_recovered(kind.slot, kind.slot_label);
  if (!*slot) return;
  Listener listener = std::move(**slot);
  slot->reset();
  listener.poller.stop();
}

bool running(Kind& kind) {
  auto slot = panic_guard::lock_recovered(kind.slot, kind.slot_label);
  return *slot && (*slot)->poller.running();
}

}  // namespace

std::expected<std::string, std::string> register_voice_input_shortcut_impl(EventSink sink,
                                                                           std::string_view shortcut) {
  const auto parsed = TRY(parse_voice_shortcut(shortcut));
  auto watched = watched_keys(parsed);
  // was_down starts false for each registration, so a combo already held at the first reading
  // counts as a press.
  EdgeRule edge = [combo = parsed, was_down = false](
                      const shell::keys::KeyboardState& kb,
                      const std::bitset<256>& keys) mutable -> std::optional<std::string_view> {
    // A modifier the combo does not ask for is ignored, not required to be up, so Ctrl+Shift+V
    // also triggers Shift+V.
    auto held = [&](bool required, std::string_view left, std::string_view right) {
      return !required || kb.down(keys, left) || kb.down(keys, right);
    };
    const bool down = held(combo.control, "LControl", "RControl") && held(combo.shift, "LShift", "RShift") &&
                      held(combo.alt, "LAlt", "RAlt") && held(combo.meta, "LMeta", "RMeta") &&
                      kb.down(keys, combo.key);
    std::optional<std::string_view> state;
    // Readings of up, down, down, up give nothing, Pressed, nothing, Released.
    if (down && !was_down) state = "Pressed";
    if (!down && was_down) state = "Released";
    was_down = down;
    return state;
  };
  return register_listener(voice_kind(), std::move(sink), VOICE_EVENT, shortcut, std::move(watched),
                           std::move(edge));
}

std::expected<std::string, std::string> register_screen_capture_shortcut_impl(EventSink sink,
                                                                              std::string_view shortcut) {
  const auto parsed = TRY(parse_capture_key(shortcut));
  EdgeRule edge = [key = parsed, was_down = false](
                      const shell::keys::KeyboardState& kb,
                      const std::bitset<256>& keys) mutable -> std::optional<std::string_view> {
    const bool down = kb.down(keys, key);
    std::optional<std::string_view> state;
    if (down && !was_down) {
      const std::int64_t now = monotonic_ms();
      const std::int64_t last = last_enter_trigger_ms.load();
      // Only accepted presses set the time, so dropped ones do not lengthen the wait; a gap of
      // exactly CAPTURE_DEBOUNCE passes.
      if (last == 0 || now - last >= CAPTURE_DEBOUNCE.count()) {
        last_enter_trigger_ms.store(now);
        state = "Pressed";
      }
    }
    // Updated even when the press was dropped, so a key kept down past the wait stays silent until
    // it is released and pressed again. This rule sends no release event.
    was_down = down;
    return state;
  };
  return register_listener(capture_kind(), std::move(sink), CAPTURE_EVENT, shortcut, {parsed},
                           std::move(edge));
}

void stop_voice_input_listener() {
  stop_listener(voice_kind());
}

void stop_screen_capture_listener() {
  // With the time cleared, the first press after a new registration is not held back by an earlier
  // one.
  last_enter_trigger_ms.store(0);
  stop_listener(capture_kind());
  // The listener's last poll may have stored a time after the first reset.
  last_enter_trigger_ms.store(0);
}

bool voice_input_listener_running() {
  return running(voice_kind());
}
bool screen_capture_listener_running() {
  return running(capture_kind());
}

}  // namespace shortcuts
