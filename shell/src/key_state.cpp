// The keyboard-state reader and the polling thread.
#include "shell/key_state.hpp"

#include <pthread.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace shell::keys {

std::expected<KeyboardState, std::string> KeyboardState::open(const std::vector<std::string>& names) {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const xcb_setup_t* setup = xcb_get_setup(conn->get());
  const std::uint8_t first = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto mapping = conn->reply<xcb_get_keyboard_mapping_reply_t>(
      xcb_get_keyboard_mapping(conn->get(), first, count), "GetKeyboardMapping");
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping->get());
  const int per = (*mapping)->keysyms_per_keycode;
  const int length = xcb_get_keyboard_mapping_keysyms_length(mapping->get());

  KeyboardState state(std::move(*conn));
  for (const std::string& name : names) {
    auto& codes = state.keycodes_[name];
    const auto wanted = keysyms_of(name);
    for (int i = 0; per > 0 && i < length; ++i) {
      if (std::find(wanted.begin(), wanted.end(), syms[i]) == wanted.end()) continue;
      const auto code = static_cast<std::uint8_t>(first + i / per);
      if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
  }
  return state;
}

std::expected<std::bitset<256>, std::string> KeyboardState::read() const {
  auto keymap = conn_.reply<xcb_query_keymap_reply_t>(xcb_query_keymap(conn_.get()), "QueryKeymap");
  if (!keymap) return std::unexpected(std::move(keymap.error()));
  std::bitset<256> keys;
  for (int byte = 0; byte < 32; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if (((*keymap)->keys[byte] >> bit) & 1) keys.set(static_cast<std::size_t>(byte * 8 + bit));
    }
  }
  return keys;
}

bool KeyboardState::down(const std::bitset<256>& keys, std::string_view name) const {
  auto it = keycodes_.find(std::string(name));
  if (it == keycodes_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](std::uint8_t code) { return keys.test(code); });
}

// What the poller's thread and its owner share: the stop token, the thread's liveness and the
// ready hand-over (one message from the thread, or its end).
struct KeyPoller::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool alive = true;
  std::optional<std::expected<void, std::string>> ready;
  std::thread thread;

  bool stopped() {
    std::lock_guard lock(mutex);
    return stop;
  }
  // Sleeps one poll period, or less when a stop arrives.
  void pause() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, POLL_PERIOD, [&] { return stop; });
  }
  void send_ready(std::expected<void, std::string> message) {
    std::lock_guard lock(mutex);
    if (!ready) ready = std::move(message);
    cv.notify_all();
  }
};

namespace {

void set_thread_name(const std::string& name) {
  // The system keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// The thread's body; returns why it ended on its own, or nullopt when asked to stop.
std::optional<std::string> poll_keys(KeyPoller::Shared& shared, const std::vector<std::string>& keys,
                                     const KeyPoller::Tick& tick) {
  auto keyboard = KeyboardState::open(keys);
  if (!keyboard) {
    shared.send_ready(std::unexpected(keyboard.error()));
    return std::nullopt;
  }
  shared.send_ready({});
  while (!shared.stopped()) {
    auto down = keyboard->read();
    if (!down) return fmt::format("keyboard read failed: {}", down.error());
    tick(*keyboard, *down);
    shared.pause();
  }
  return std::nullopt;
}

}  // namespace

std::expected<KeyPoller, std::string> KeyPoller::start(std::string thread_name, std::vector<std::string> keys,
                                                       Tick tick, Ended ended,
                                                       std::chrono::milliseconds ready_wait) {
  auto shared = std::make_shared<Shared>();
  try {
    shared->thread = std::thread([shared_ptr = shared.get(), name = std::move(thread_name),
                                  keys = std::move(keys), tick = std::move(tick), ended = std::move(ended)] {
      Shared& s = *shared_ptr;
      set_thread_name(name);
      std::optional<std::string> reason;
      try {
        reason = poll_keys(s, keys, tick);
      } catch (const std::exception& e) {
        reason = fmt::format("key poller failed: {}", e.what());
      } catch (...) {
        reason = "key poller failed";
      }
      s.send_ready(std::unexpected(reason.value_or("the key poller ended before it was ready")));
      if (reason && ended) {
        try {
          ended(*reason);
        } catch (...) {
        }
      }
      std::lock_guard lock(s.mutex);
      s.alive = false;
      s.cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot start the key poller: {}", e.what()));
  }
  KeyPoller poller(shared);
  std::optional<std::expected<void, std::string>> ready;
  {
    std::unique_lock lock(shared->mutex);
    shared->cv.wait_for(lock, ready_wait, [&] { return shared->ready.has_value(); });
    ready = shared->ready;
  }
  if (!ready)
    return std::unexpected(fmt::format("the key poller was not ready within {} ms", ready_wait.count()));
  if (!*ready) return std::unexpected(ready->error());  // the poller's destructor joins the thread
  return poller;
}

KeyPoller::KeyPoller(KeyPoller&&) noexcept = default;
KeyPoller& KeyPoller::operator=(KeyPoller&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

KeyPoller::~KeyPoller() {
  stop();
}

void KeyPoller::stop() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    shared_->cv.notify_all();
  }
  if (!shared_->thread.joinable()) return;
  if (shared_->thread.get_id() == std::this_thread::get_id()) {
    shared_->thread.detach();  // misuse from the poller's own Tick: it ends after this reading
  } else {
    shared_->thread.join();
  }
}

bool KeyPoller::running() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->alive && !shared_->stop;
}

}  // namespace shell::keys
