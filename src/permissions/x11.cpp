// The screen-recording and accessibility probes: an X11 display answers and lets this
// program read its root window's pixels, or its keyboard state.
#include <xcb/xcb.h>

#include "permissions/probes.hpp"
#include "shell/x11_connection.hpp"
#include "common/try.hpp"

namespace permissions::probes {

std::expected<bool, std::string> x11_root_readable() {
  const auto conn = TRY(x11::Connection::open());
  const auto image = TRY(conn.reply<xcb_get_image_reply_t>(
      xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), 0, 0, 1, 1, ~0u), "GetImage"));
  return xcb_get_image_data_length(image.get()) > 0;
}

std::expected<bool, std::string> x11_keyboard_readable() {
  const auto conn = TRY(x11::Connection::open());
  TRY(conn.reply<xcb_query_keymap_reply_t>(xcb_query_keymap(conn.get()), "QueryKeymap"));
  return true;
}

}  // namespace permissions::probes
