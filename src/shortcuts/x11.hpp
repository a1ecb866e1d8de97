// The keyboard-state query of the shortcut listeners: one X11 connection per listener, the
// key names it watches mapped to keycodes once, and the global key state read with the core
// QueryKeymap request (no grab: other programs keep every key).
#pragma once

#include <bitset>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "screen_capture/xcb_connection.hpp"

namespace shortcuts {

class KeyboardState {
 public:
  // Connects and maps `names` (key names) to the keycodes that produce their keysyms.
  static std::expected<KeyboardState, std::string> open(const std::vector<std::string>& names);

  // The keycodes down now.
  std::expected<std::bitset<256>, std::string> read() const;

  // Whether key `name` (one of the names given to open) is down in `keys`.
  bool down(const std::bitset<256>& keys, std::string_view name) const;

 private:
  explicit KeyboardState(x11::Connection conn) : conn_(std::move(conn)) {}
  x11::Connection conn_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> keycodes_;
};

}  // namespace shortcuts
