// The keyboard-state reader and the polling thread that all pollers share.
#include "shell/key_state.hpp"

#include <pthread.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/try.hpp"

namespace shell::keys {
namespace {

// The keycodes down now: one QueryKeymap round trip.
std::expected<std::bitset<256>, std::string> query_keymap(const x11::Connection& conn) {
  const auto keymap = TRY(conn.reply<xcb_query_keymap_reply_t>(xcb_query_keymap(conn.get()), "QueryKeymap"));
  std::bitset<256> keys;
  for (int byte = 0; byte < 32; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if ((keymap->keys[byte] >> bit) & 1) keys.set(static_cast<std::size_t>(byte * 8 + bit));
    }
  }
  return keys;
}

}  // namespace

std::expected<KeyboardState, std::string> KeyboardState::open(const std::vector<std::string>& names) {
  return over(std::make_shared<const x11::Connection>(TRY(x11::Connection::open())), names);
}

std::expected<KeyboardState, std::string> KeyboardState::over(std::shared_ptr<const x11::Connection> conn,
                                                              const std::vector<std::string>& names,
                                                              std::chrono::milliseconds wait) {
  const xcb_setup_t* setup = xcb_get_setup(conn->get());
  const std::uint8_t first = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  const auto mapping = TRY(conn->reply<xcb_get_keyboard_mapping_reply_t>(
      xcb_get_keyboard_mapping(conn->get(), first, count), "GetKeyboardMapping", wait));
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int per = mapping->keysyms_per_keycode;
  const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());

  KeyboardState state(std::move(conn));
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
  return query_keymap(*conn_);
}

bool KeyboardState::down(const std::bitset<256>& keys, std::string_view name) const {
  auto it = keycodes_.find(std::string(name));
  if (it == keycodes_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](std::uint8_t code) { return keys.test(code); });
}

struct PollSession;

// One poller: its keyboard state and callbacks, and its stop token. A Tick or Ended runs
// only with `calling` held and the poller not stopped, so a stop that has taken `calling`
// once is never followed by another call (recursive: a callback may stop its own poller).
struct KeyPoller::Shared {
  std::recursive_mutex calling;
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{true};
  std::optional<KeyboardState> keyboard;
  Tick tick;
  Ended ended;
  std::weak_ptr<PollSession> session;

  // Runs `body` unless stopped; false when it was not run.
  template <class F>
  bool call(F&& body) {
    std::lock_guard lock(calling);
    if (stop.load()) return false;
    body();
    return true;
  }
};

using PollerPtr = std::shared_ptr<KeyPoller::Shared>;

// The shared thread with its connection and the pollers it serves. Each session has its own
// connection; a session ends when its last poller stops or a reading fails, and the next
// start opens a new one.
struct PollSession {
  std::shared_ptr<const x11::Connection> conn;
  std::vector<PollerPtr> pollers;
  int joining = 0;  // starts that took this session and have not joined or given up yet
  bool over = false;
  std::thread thread;
};

namespace {

using Session = PollSession;

struct Hub {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Session> session;  // the open one, if any
};

// Never destroyed: a session still open at exit keeps its thread, which a destructor could
// neither join nor leave running.
Hub& hub() {
  static Hub* const HUB = new Hub;
  return *HUB;
}

// Tells each poller why it ended, unless it was stopped first.
void end_pollers(const std::vector<PollerPtr>& pollers, const std::string& reason) {
  for (const auto& p : pollers) {
    p->call([&] {
      p->alive = false;
      if (!p->ended) return;
      try {
        p->ended(reason);
      } catch (...) {
      }
    });
  }
}

// Closes the session of a failed reading: it takes no more pollers, and the thread (this one)
// is let go, since nobody will join it.
std::vector<PollerPtr> close_failed(Hub& h, const std::shared_ptr<Session>& session) {
  std::lock_guard lock(h.mutex);
  session->over = true;
  if (h.session == session) h.session.reset();
  if (session->thread.joinable()) session->thread.detach();
  return std::exchange(session->pollers, {});
}

void run_session(const std::shared_ptr<Session>& session) {
  Hub& h = hub();
  for (;;) {
    std::vector<PollerPtr> pollers;
    {
      std::lock_guard lock(h.mutex);
      if (session->over) return;
      pollers = session->pollers;
    }
    auto down = query_keymap(*session->conn);
    if (!down) {
      end_pollers(close_failed(h, session), fmt::format("keyboard read failed: {}", down.error()));
      return;
    }
    for (const auto& p : pollers) {
      std::optional<std::string> failure;
      p->call([&] {
        try {
          p->tick(*p->keyboard, *down);
        } catch (const std::exception& e) {
          failure = fmt::format("key poller failed: {}", e.what());
        } catch (...) {
          failure = "key poller failed";
        }
      });
      if (!failure) continue;
      {
        std::lock_guard lock(h.mutex);
        std::erase(session->pollers, p);
        if (session->pollers.empty()) {
          // Nobody is left to stop the session: it ends with this reading.
          session->over = true;
          if (h.session == session) h.session.reset();
          if (session->thread.joinable()) session->thread.detach();
        }
      }
      end_pollers({p}, *failure);
    }
    std::unique_lock lock(h.mutex);
    h.wake.wait_for(lock, POLL_PERIOD, [&] { return session->over; });
  }
}

// The open session, or a new one on a new connection, counted as joined until the start
// joins it or gives up (leave_session): a session with a start on its way is not ended by its
// last poller's stop.
std::expected<std::shared_ptr<Session>, std::string> open_session(Hub& h, std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(h.mutex);
    if (h.session) {
      ++h.session->joining;
      return h.session;
    }
  }
  // Connected outside the lock: a display that does not answer holds up only this start.
  auto conn = TRY(x11::Connection::open(wait));
  auto fresh = std::make_shared<Session>();
  fresh->conn = std::make_shared<const x11::Connection>(std::move(conn));

  std::lock_guard lock(h.mutex);
  if (!h.session) h.session = fresh;  // else another start came first: share its session
  ++h.session->joining;
  return h.session;
}

// A start that gave up on `session`: a session it leaves with no poller ends, as a stop would
// end it. Called with the hub's lock held; the thread to join (outside the lock) is returned.
std::thread leave_session(Hub& h, const std::shared_ptr<Session>& session) {
  --session->joining;
  if (session->over || !session->pollers.empty() || session->joining > 0) return {};
  session->over = true;
  if (h.session == session) h.session.reset();
  h.wake.notify_all();
  return std::move(session->thread);
}

}  // namespace

std::expected<KeyPoller, std::string> KeyPoller::start(std::string, std::vector<std::string> keys, Tick tick,
                                                       Ended ended, std::chrono::milliseconds ready_wait) {
  Hub& h = hub();
  auto poller = std::make_shared<Shared>();
  poller->tick = std::move(tick);
  poller->ended = std::move(ended);
  // A session may end between its opening and our joining it (its last poller stopped, or a
  // reading failed): then a new one is opened.
  for (int attempt = 0;; ++attempt) {
    const std::shared_ptr<Session> session = TRY(open_session(h, ready_wait));
    auto keyboard = KeyboardState::over(session->conn, keys, ready_wait);
    if (!keyboard) {
      // A connection that failed before anyone used it is not kept for the next start.
      std::thread ending;
      {
        std::lock_guard lock(h.mutex);
        ending = leave_session(h, session);
      }
      if (ending.joinable()) {
        if (ending.get_id() == std::this_thread::get_id()) {
          ending.detach();  // started from a callback: the thread ends after this call
        } else {
          ending.join();
        }
      }
      return std::unexpected(std::move(keyboard.error()));
    }
    poller->keyboard = std::move(*keyboard);
    poller->session = session;

    std::lock_guard lock(h.mutex);
    --session->joining;
    if (session->over) {
      if (attempt < 3) continue;
      return std::unexpected(std::string("the keyboard state connection kept closing while starting"));
    }
    session->pollers.push_back(poller);
    if (!session->thread.joinable()) {
      try {
        session->thread = std::thread([s = session] { run_session(s); });
        // Named by its creator, so that it has its name as soon as the poller is started.
        pthread_setname_np(session->thread.native_handle(), "key state");
      } catch (const std::system_error& e) {
        session->pollers.clear();
        session->over = true;
        h.session.reset();
        return std::unexpected(fmt::format("cannot start the key poller: {}", e.what()));
      }
    }
    return KeyPoller(std::move(poller));
  }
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
    // Waits for a call under way; none follows.
    std::lock_guard calling(shared_->calling);
    shared_->stop = true;
  }
  Hub& h = hub();
  std::thread ending;
  {
    std::lock_guard lock(h.mutex);
    const auto session = shared_->session.lock();
    if (!session || session->over) return;
    std::erase(session->pollers, shared_);
    if (!session->pollers.empty() || session->joining > 0) return;
    session->over = true;
    if (h.session == session) h.session.reset();
    ending = std::move(session->thread);
    h.wake.notify_all();
  }
  if (!ending.joinable()) return;
  if (ending.get_id() == std::this_thread::get_id()) {
    ending.detach();  // stopped from a callback: the thread ends after this call
  } else {
    ending.join();
  }
}

bool KeyPoller::running() const {
  return shared_ && shared_->alive.load() && !shared_->stop.load();
}

}  // namespace shell::keys
