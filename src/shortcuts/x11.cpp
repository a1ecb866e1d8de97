/*
 * Answers which watched keys are down, using plain X11 requests. Opening a state fetches the
 * server's whole keyboard mapping once and keeps the keycodes for each watched name; after that a
 * read costs one request and a lookup touches no connection. A keyboard mapping changed later is
 * not noticed until a new state is opened.
 */
#include "shortcuts/x11.hpp"

#include <xcb/xcb.h>

#include <algorithm>

#include "shortcuts/key_names.hpp"

namespace shortcuts {

std::expected<KeyboardState, std::string> KeyboardState::open(const std::vector<std::string>& names) {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const xcb_setup_t* setup = xcb_get_setup(conn->get());
  const std::uint8_t first = setup->min_keycode;
  // Both ends count: keycodes 8 to 255 give 255 - 8 + 1 = 248.
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto mapping = conn->reply<xcb_get_keyboard_mapping_reply_t>(
      xcb_get_keyboard_mapping(conn->get(), first, count), "GetKeyboardMapping");
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping->get());
  const int per = (*mapping)->keysyms_per_keycode;
  const int length = xcb_get_keyboard_mapping_keysyms_length(mapping->get());

  KeyboardState state(std::move(*conn));
  for (const std::string& name : names) {
    // Creates the entry even when no keycode matches, so such a name is known but never down.
    auto& codes = state.keycodes_[name];
    const auto wanted = keysyms_of(name);
    for (int i = 0; per > 0 && i < length; ++i) {
      if (std::find(wanted.begin(), wanted.end(), syms[i]) == wanted.end()) continue;
      // The table is flat, with `per` keysyms for each keycode. With first = 8 and per = 7, index
      // 15 belongs to keycode 8 + 15 / 7 = 10. The loop's per > 0 test keeps this division from
      // dividing by zero.
      const auto code = static_cast<std::uint8_t>(first + i / per);
      // One key may carry a wanted keysym in several columns; its code is kept once.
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
      // Bit n of the 32-byte map is keycode n: byte 4, bit 6 is keycode 38.
      if (((*keymap)->keys[byte] >> bit) & 1) keys.set(static_cast<std::size_t>(byte * 8 + bit));
    }
  }
  return keys;
}

bool KeyboardState::down(const std::bitset<256>& keys, std::string_view name) const {
  auto it = keycodes_.find(std::string(name));
  if (it == keycodes_.end()) return false;
  // One keycode down is enough, so either of two keys producing the same keysym counts.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](std::uint8_t code) { return keys.test(code); });
}

}  // namespace shortcuts
