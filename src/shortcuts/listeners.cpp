#include "shortcuts/listeners.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "shortcuts/key_names.hpp"
#include "shortcuts/x11.hpp"

namespace shortcuts {
namespace {

auto log() {
  return logging::get("system");
}

// One listener's stop token and liveness, shared by its thread and its owner.
struct Control {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool alive = true;

  void request_stop() {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex);
    return stop;
  }
  // Sleeps one poll period, or less when a stop arrives.
  void pause() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, POLL_PERIOD, [&] { return stop; });
  }
};

// The ready handshake: one message from the listener thread, or its end.
struct Ready {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<void, std::string>> message;
  bool ended = false;          // the thread ended (after sending or without a message)
  bool receiver_gone = false;  // the registration stopped waiting

  // False when nobody waits for it any more.
  bool send(std::expected<void, std::string> m) {
    std::lock_guard lock(mutex);
    if (receiver_gone || message) return false;
    message = std::move(m);
    cv.notify_all();
    return true;
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }
};

struct Listener {
  std::shared_ptr<Control> control;
  threads::JoinHandle thread;
};

// One kind of listener: its slot, serialised by its mutex.
struct Kind {
  std::string_view tag;           // "[VoiceInputShortcut]" or "[ScreenCaptureShortcut]"
  std::string_view thread_label;  // label of the listener's guarded scope
  std::string_view slot_label;    // label of the slot lock
  panic_guard::Mutex<std::optional<Listener>> slot;
};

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
std::atomic<std::int64_t> LAST_ENTER_TRIGGER_MS{0};

std::int64_t monotonic_ms() {
  // Offset by one so that a clock reading of 0 is never taken for "no event yet".
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;
}

// Decides from one keyboard reading which event (if any) the listener sends.
using EdgeRule =
    std::function<std::optional<std::string_view>(const KeyboardState&, const std::bitset<256>&)>;

void listener_body(const Kind& kind, const std::shared_ptr<Control>& control,
                   const std::shared_ptr<Ready>& ready, const EventSink& sink, std::string_view event,
                   const std::string& shortcut, const std::vector<std::string>& watched, EdgeRule& edge) {
  auto keyboard = panic_guard::catch_unwind_guarded_str("keyboard state open",
                                                        [&] { return KeyboardState::open(watched); });
  if (!keyboard || !*keyboard) {
    ready->send(std::unexpected(keyboard ? keyboard->error() : keyboard.error()));
    return;
  }
  if (!ready->send({})) return;
  while (!control->stopped()) {
    auto keys =
        panic_guard::catch_unwind_guarded_str("keyboard state read", [&] { return (*keyboard)->read(); });
    if (!keys || !*keys) {
      log()->error("{} Stopping listener after poll failure: {}", kind.tag,
                   keys ? keys->error() : keys.error());
      break;
    }
    if (auto state = edge(**keyboard, **keys)) {
      nlohmann::ordered_json payload;
      payload["shortcut"] = shortcut;
      payload["state"] = *state;
      try {
        sink(std::string(event), payload);
      } catch (const std::exception& e) {
        log()->error("{} Failed to emit event: {}", kind.tag, e.what());
      } catch (...) {
        log()->error("{} Failed to emit event: {}", kind.tag, "unknown failure");
      }
    }
    control->pause();
  }
}

std::expected<std::string, std::string> register_listener(Kind& kind, EventSink sink, std::string_view event,
                                                          std::string_view shortcut,
                                                          std::vector<std::string> watched, EdgeRule edge) {
  auto slot = panic_guard::lock_recovered(kind.slot, kind.slot_label);
  if (*slot && (*slot)->control) {
    std::lock_guard lock((*slot)->control->mutex);
    if ((*slot)->control->alive && !(*slot)->control->stop) return std::string(shortcut);
  }
  // A listener that stopped itself after a read failure is released without waiting.
  slot->reset();

  auto control = std::make_shared<Control>();
  auto ready = std::make_shared<Ready>();
  auto thread = threads::spawn_thread(
      std::string(kind.thread_label),
      [&kind, control, ready, sink = std::move(sink), event, text = std::string(shortcut),
       watched = std::move(watched), edge = std::move(edge)]() mutable {
        auto outcome = panic_guard::catch_unwind_guarded_str(kind.thread_label, [&] {
          listener_body(kind, control, ready, sink, event, text, watched, edge);
        });
        if (!outcome) {
          log()->error("{} Listener panicked: {}", kind.tag, outcome.error());
          ready->send(std::unexpected(outcome.error()));
        }
        {
          std::lock_guard lock(control->mutex);
          control->alive = false;
        }
        ready->end();
      });
  if (!thread) panic_guard::panic(fmt::format("failed to spawn listener thread: {}", thread.error()));

  std::optional<std::expected<void, std::string>> message;
  {
    std::unique_lock lock(ready->mutex);
    ready->cv.wait_for(lock, READY_WAIT, [&] { return ready->message.has_value() || ready->ended; });
    message = ready->message;
    ready->receiver_gone = true;
  }
  if (message && *message) {
    *slot = Listener{control, std::move(*thread)};
    return std::string(shortcut);
  }
  if (message) {
    log()->error("{} Listener init failed: {}", kind.tag, message->error());
  } else if (ready->ended) {
    log()->error("{} Listener exited before ready", kind.tag);
  } else {
    log()->error("{} Listener init timed out", kind.tag);
  }
  control->request_stop();
  if (auto joined = thread->join(); !joined) {
    log()->warn("{} Listener thread panicked during init", kind.tag);
  }
  return std::unexpected(std::string(ACCESSIBILITY_REQUIRED));
}

void stop_listener(Kind& kind) {
  auto slot = panic_guard::lock_recovered(kind.slot, kind.slot_label);
  if (!*slot) return;
  Listener listener = std::move(**slot);
  slot->reset();
  listener.control->request_stop();
  if (listener.thread.joinable()) {
    if (auto joined = listener.thread.join(); !joined)
      log()->warn("{} Listener thread panicked on join", kind.tag);
  }
}

bool running(Kind& kind) {
  auto slot = panic_guard::lock_recovered(kind.slot, kind.slot_label);
  if (!*slot) return false;
  std::lock_guard lock((*slot)->control->mutex);
  return (*slot)->control->alive && !(*slot)->control->stop;
}

}  // namespace

std::expected<std::string, std::string> register_voice_input_shortcut_impl(EventSink sink,
                                                                           std::string_view shortcut) {
  auto combo = parse_voice_shortcut(shortcut);
  if (!combo) return std::unexpected(std::move(combo.error()));
  auto watched = watched_keys(*combo);
  EdgeRule edge = [combo = *combo, was_down = false](
                      const KeyboardState& kb,
                      const std::bitset<256>& keys) mutable -> std::optional<std::string_view> {
    auto held = [&](bool required, std::string_view left, std::string_view right) {
      return !required || kb.down(keys, left) || kb.down(keys, right);
    };
    const bool down = held(combo.control, "LControl", "RControl") && held(combo.shift, "LShift", "RShift") &&
                      held(combo.alt, "LAlt", "RAlt") && held(combo.meta, "LMeta", "RMeta") &&
                      kb.down(keys, combo.key);
    std::optional<std::string_view> state;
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
  auto key = parse_capture_key(shortcut);
  if (!key) return std::unexpected(std::move(key.error()));
  EdgeRule edge = [key = *key, was_down = false](
                      const KeyboardState& kb,
                      const std::bitset<256>& keys) mutable -> std::optional<std::string_view> {
    const bool down = kb.down(keys, key);
    std::optional<std::string_view> state;
    if (down && !was_down) {
      const std::int64_t now = monotonic_ms();
      const std::int64_t last = LAST_ENTER_TRIGGER_MS.load();
      if (last == 0 || now - last >= CAPTURE_DEBOUNCE.count()) {
        LAST_ENTER_TRIGGER_MS.store(now);
        state = "Pressed";
      }
    }
    was_down = down;
    return state;
  };
  return register_listener(capture_kind(), std::move(sink), CAPTURE_EVENT, shortcut, {*key}, std::move(edge));
}

void stop_voice_input_listener() {
  stop_listener(voice_kind());
}

void stop_screen_capture_listener() {
  LAST_ENTER_TRIGGER_MS.store(0);
  stop_listener(capture_kind());
  // The listener's last poll may have stored a time after the first reset.
  LAST_ENTER_TRIGGER_MS.store(0);
}

bool voice_input_listener_running() {
  return running(voice_kind());
}
bool screen_capture_listener_running() {
  return running(capture_kind());
}

}  // namespace shortcuts
