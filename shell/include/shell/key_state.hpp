// The global keyboard state under X11, read without grabbing anything: other programs keep
// every key. Three layers, each usable alone:
// - key names: the 111 names a page may use for a key ("A", "Key5", "F9", "LShift", ...) and
//   the X11 keysyms each stands for;
// - KeyboardState: an X11 connection, the watched names mapped to keycodes once, and the
//   keys down now (the core QueryKeymap request, bounded like every reply of the connection);
// - KeyPoller: hands a reading of the state to a callback every POLL_PERIOD, until it is
//   stopped. All pollers of the process share one thread, one X11 connection and one reading
//   per period (one round trip however many listen); the thread and the connection exist only
//   while a poller does. Every poller has its own stop token, so stopping one never touches
//   another.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/x11_connection.hpp"

namespace shell::keys {

// Whether `name` is one of the key names (exact, case-sensitive).
bool is_key_name(std::string_view name);

// The keysyms that count as the key `name` being down (empty for an unknown name). Some names
// stand for several keysyms: RAlt is Alt_R or ISO_Level3_Shift (AltGr), whichever the layout has.
std::span<const std::uint32_t> keysyms_of(std::string_view name);

class KeyboardState {
 public:
  // Connects and maps `names` (key names) to the keycodes that produce their keysyms.
  static std::expected<KeyboardState, std::string> open(const std::vector<std::string>& names);
  // The same over a connection that others use too.
  static std::expected<KeyboardState, std::string> over(std::shared_ptr<const x11::Connection> conn,
                                                        const std::vector<std::string>& names,
                                                        std::chrono::milliseconds wait = x11::DEFAULT_WAIT);

  // The keycodes down now.
  std::expected<std::bitset<256>, std::string> read() const;

  // Whether key `name` (one of the names given to open) is down in `keys`.
  bool down(const std::bitset<256>& keys, std::string_view name) const;

 private:
  explicit KeyboardState(std::shared_ptr<const x11::Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<const x11::Connection> conn_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> keycodes_;
};

inline constexpr std::chrono::milliseconds POLL_PERIOD{25};
inline constexpr std::chrono::milliseconds READY_WAIT{2000};

class KeyPoller {
 public:
  // Called on the poller's thread with each reading.
  using Tick = std::function<void(const KeyboardState&, const std::bitset<256>&)>;
  // Called on the poller's thread once, when it stops on its own (a failed reading, or a
  // Tick that threw), with the reason.
  using Ended = std::function<void(const std::string& reason)>;

  // Starts a poller watching `keys` (named `label` for the reader), once it has its keyboard
  // state, which takes at most about `ready_wait`. Fails with the reason when the display
  // cannot be reached, the shared thread cannot start, or the state is not there in time.
  static std::expected<KeyPoller, std::string> start(std::string label, std::vector<std::string> keys,
                                                     Tick tick, Ended ended = {},
                                                     std::chrono::milliseconds ready_wait = READY_WAIT);

  KeyPoller(KeyPoller&&) noexcept;
  KeyPoller& operator=(KeyPoller&&) noexcept;
  KeyPoller(const KeyPoller&) = delete;
  KeyPoller& operator=(const KeyPoller&) = delete;
  ~KeyPoller();  // stop()

  // Stops the poller: once it returns, its Tick and Ended are never called again (it waits
  // for a call under way: one keyboard read at most). The last poller to stop also ends the
  // shared thread and closes the connection. May be called from a Tick or Ended.
  void stop();
  // Whether it still polls (not stopped, not ended on its own).
  bool running() const;

  struct Shared;

 private:
  explicit KeyPoller(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell::keys
