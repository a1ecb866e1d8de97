/*
 * Reads windows, monitors and pixels from an X11 server by request and reply over the one
 * connection that X11Display holds. Listing windows starts from the window manager's stacking list
 * or the root's children, then asks the server about each window in turn. Capturing clips the
 * wanted rectangle, fetches it from the root window and converts each pixel through the root
 * visual's colour masks, so whatever covers a window on screen appears in its picture. A failed
 * read about a single window leaves a field empty, while a failed list or image ends the call with
 * an error.
 */
#include "screen_capture/x11.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/try.hpp"

namespace screen_capture {
namespace {

// Bounds the climb through a window's ancestors, since each step costs a round trip to the server.
constexpr int MAX_PARENT_WALK = 32;

// The values of a root-window property of type WINDOW (empty when it is not set).
std::expected<std::vector<xcb_window_t>, std::string> window_list_property(const x11::Connection& c,
                                                                           xcb_window_t window,
                                                                           xcb_atom_t property,
                                                                           std::string_view what) {
  // An atom that does not exist counts as an unset property, which lets the caller turn to its
  // other source.
  if (property == XCB_ATOM_NONE) return std::vector<xcb_window_t>{};
  // The length counts 32-bit units, so at most 65,536 window ids are read.
  auto cookie = xcb_get_property(c.get(), 0, window, property, XCB_ATOM_WINDOW, 0, 1 << 16);
  const auto reply = TRY(c.reply<xcb_get_property_reply_t>(cookie, what));
  // An unset property is answered with type NONE and format 0, so it ends here as an empty list
  // and not as an error.
  if (reply->type != XCB_ATOM_WINDOW || reply->format != 32) return std::vector<xcb_window_t>{};
  const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  // The reply gives its length in bytes: 12 bytes hold three ids.
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<xcb_window_t>(values, values + count);
}

// Empty means that the server gave no answer, for instance because the window was closed after it
// was listed; callers must keep that apart from false.
std::optional<bool> read_minimized(const x11::Connection& c, xcb_window_t w, xcb_atom_t wm_state,
                                   xcb_atom_t hidden) {
  auto attrs = c.reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(c.get(), w),
                                                          "GetWindowAttributes");
  if (!attrs) return std::nullopt;
  // A window is viewable only if all its ancestors are mapped too, so one whose frame has been
  // unmapped also counts as minimised.
  if ((*attrs)->map_state != XCB_MAP_STATE_VIEWABLE) return true;
  if (wm_state != XCB_ATOM_NONE && hidden != XCB_ATOM_NONE) {
    auto state = c.reply<xcb_get_property_reply_t>(
        xcb_get_property(c.get(), 0, w, wm_state, XCB_ATOM_ATOM, 0, 64), "GetProperty _NET_WM_STATE");
    if (!state) return std::nullopt;
    if ((*state)->format == 32) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state->get()));
      const int n = xcb_get_property_value_length(state->get()) / 4;
      if (std::find(atoms, atoms + n, hidden) != atoms + n) return true;
    }
  }
  return false;
}

// GetGeometry gives a position relative to the parent, which may be a window manager's frame. Only
// the size is taken from it; the position comes from translating the window's own corner (0, 0) to
// root coordinates.
std::optional<Rect> read_rect(const x11::Connection& c, xcb_window_t w) {
  auto geometry = c.reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c.get(), w), "GetGeometry");
  if (!geometry) return std::nullopt;
  auto origin = c.reply<xcb_translate_coordinates_reply_t>(
      xcb_translate_coordinates(c.get(), w, c.root(), 0, 0), "TranslateCoordinates");
  if (!origin) return std::nullopt;
  return Rect{(*origin)->dst_x, (*origin)->dst_y, (*geometry)->width, (*geometry)->height};
}

// The window that holds the keyboard focus: the window manager's active window when it names
// one, else the X input focus.
std::optional<xcb_window_t> focus_window(const x11::Connection& c, xcb_atom_t active_atom) {
  // A failed read, an empty list and a NONE entry all fall through to the X input focus.
  if (auto active = window_list_property(c, c.root(), active_atom, "GetProperty _NET_ACTIVE_WINDOW");
      active && !active->empty() && active->front() != XCB_WINDOW_NONE) {
    return active->front();
  }
  auto focus = c.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c.get()), "GetInputFocus");
  if (!focus) return std::nullopt;
  const xcb_window_t w = (*focus)->focus;
  // NONE and PointerRoot are special values and not windows, and focus on the root singles out no
  // top-level window.
  if (w == XCB_WINDOW_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == c.root()) return std::nullopt;
  return w;
}

// The top-level ancestor (a child of the root) of `w`, or `w` itself when that cannot be read.
xcb_window_t top_level_of(const x11::Connection& c, xcb_window_t w) {
  // With root, frame, client and entry nested in that order, a start at the entry passes the
  // client and returns the frame. If a read fails or the step limit is reached, the result is the
  // ancestor reached so far.
  for (int i = 0; i < MAX_PARENT_WALK; ++i) {
    auto tree = c.reply<xcb_query_tree_reply_t>(xcb_query_tree(c.get(), w), "QueryTree");
    if (!tree || (*tree)->parent == XCB_WINDOW_NONE || (*tree)->parent == c.root()) return w;
    w = (*tree)->parent;
  }
  return w;
}

// The zero case is separate because countr_zero(0) is 32, and shifting a 32-bit value that far is
// undefined.
int mask_shift(std::uint32_t mask) {
  return mask == 0 ? 0 : std::countr_zero(mask);
}

// Scales a colour field of the mask's width to 0..255. Mask 0xff00 takes 0x34 from pixel 0x123456
// unchanged; a five-bit field holding 16 becomes 16 * 255 / 31 = 131. The mask must be one
// unbroken run of bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const std::uint32_t value = (pixel & mask) >> mask_shift(mask);
  const std::uint32_t max = mask >> mask_shift(mask);
  return static_cast<std::uint8_t>(max == 255 ? value : value * 255 / max);
}

// The screen names its root visual only by id, so the visuals of each depth are searched for the
// entry with the colour masks. The result points into the connection's setup data and must not
// outlive the connection.
xcb_visualtype_t* root_visual(xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen->root_visual) return visuals.data;
    }
  }
  return nullptr;
}

// Storage size is separate from depth: 24-bit pixels commonly occupy 32 bits. Zero means the
// server lists no format for this depth, which capture() refuses.
int bits_per_pixel(xcb_connection_t* conn, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

// Edges are summed in 64 bits so that x + width cannot overflow. {-50, 10, 200, 100} clipped to
// {0, 0, 1920, 1080} gives {0, 10, 150, 100}; rectangles that merely touch give a size of zero.
Rect Rect::intersect(const Rect& o) const {
  const std::int64_t x0 = std::max<std::int64_t>(x, o.x);
  const std::int64_t y0 = std::max<std::int64_t>(y, o.y);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + width, std::int64_t{o.x} + o.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + height, std::int64_t{o.y} + o.height);
  if (x1 <= x0 || y1 <= y0) return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), 0, 0};
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
              static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

// The right and bottom edges are exclusive: with x 0 and width 1920, 1919 is inside and 1920 is
// not, so a point on the seam of two adjoining monitors belongs to one of them.
bool Rect::contains(std::int32_t px, std::int32_t py) const {
  return px >= x && py >= y && std::int64_t{px} < std::int64_t{x} + width &&
         std::int64_t{py} < std::int64_t{y} + height;
}

std::expected<X11Display, std::string> X11Display::open() {
  return X11Display(TRY(x11::Connection::open()));
}

Rect X11Display::screen_rect() const {
  return Rect{0, 0, conn_.screen()->width_in_pixels, conn_.screen()->height_in_pixels};
}

std::expected<std::vector<WindowInfo>, std::string> X11Display::windows() const {
  const x11::Connection& c = conn_;
  // Only this lookup can end the call; the three below fall back to NONE, which just switches off
  // the check that uses them.
  const xcb_atom_t stacking_atom = TRY(c.atom("_NET_CLIENT_LIST_STACKING"));
  const xcb_atom_t active_atom = c.atom("_NET_ACTIVE_WINDOW").value_or(XCB_ATOM_NONE);
  const xcb_atom_t wm_state = c.atom("_NET_WM_STATE").value_or(XCB_ATOM_NONE);
  const xcb_atom_t hidden = c.atom("_NET_WM_STATE_HIDDEN").value_or(XCB_ATOM_NONE);

  // Both lists run from the bottom of the stack to the top.
  std::vector<xcb_window_t> bottom_up =
      TRY(window_list_property(c, c.root(), stacking_atom, "GetProperty _NET_CLIENT_LIST_STACKING"));
  const bool managed = !bottom_up.empty();
  if (!managed) {
    const auto tree = TRY(c.reply<xcb_query_tree_reply_t>(xcb_query_tree(c.get(), c.root()), "QueryTree"));
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    bottom_up.assign(children, children + xcb_query_tree_children_length(tree.get()));
  }

  std::optional<xcb_window_t> focus = focus_window(c, active_atom);
  // The focus may sit deep inside a top-level window, and without the climb it would match none of
  // the root's children.
  if (focus && !managed) focus = top_level_of(c, *focus);

  std::vector<WindowInfo> out;
  out.reserve(bottom_up.size());
  const auto count = static_cast<std::int32_t>(bottom_up.size());
  // Walking backwards puts the topmost window first: for three windows i runs 2, 1, 0 and z_order
  // 0, 1, 2. Windows skipped below leave gaps in z_order but do not disturb the order.
  for (std::int32_t i = count - 1; i >= 0; --i) {
    const xcb_window_t w = bottom_up[static_cast<std::size_t>(i)];
    WindowInfo info;
    info.id = w;
    info.focused = focus.has_value() && *focus == w;
    info.minimized = read_minimized(c, w, wm_state, hidden);
    info.z_order = count - 1 - i;
    info.rect = read_rect(c, w);
    // Only a known false matches; unviewable and unreadable windows stay in the list with their
    // state for the caller to judge.
    if (!managed && info.minimized == false) {
      // Without a window manager every child of the root is listed; input-only windows and
      // windows of no size are no candidates.
      if (!info.rect || info.rect->width <= 1 || info.rect->height <= 1) continue;
    }
    out.push_back(info);
  }
  return out;
}

std::expected<std::vector<MonitorInfo>, std::string> X11Display::monitors() const {
  const x11::Connection& c = conn_;
  std::vector<MonitorInfo> out;
  // This reply belongs to the connection's cache and must not be freed, hence the raw pointer.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
  if (randr != nullptr && randr->present) {
    auto version = c.reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c.get(), 1, 5),
                                                            "RandR QueryVersion");
    // GetMonitors exists from RandR 1.5 on. An older server, or a failed version query, leads to
    // the whole-screen fallback, but a failure of GetMonitors itself is returned as an error.
    if (version && ((*version)->major_version > 1 ||
                    ((*version)->major_version == 1 && (*version)->minor_version >= 5))) {
      const auto reply = TRY(c.reply<xcb_randr_get_monitors_reply_t>(
          xcb_randr_get_monitors(c.get(), c.root(), 1), "RandR GetMonitors"));
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;

           xcb_randr_monitor_info_next(&it)) {
        out.push_back(MonitorInfo{Rect{it.data->x, it.data->y, it.data->width, it.data->height},
                                  it.data->primary != 0});
      }
    }
  }
  if (out.empty()) out.push_back(MonitorInfo{screen_rect(), true});
  return out;
}

std::expected<RgbaImage, std::string> X11Display::capture(const Rect& wanted) const {
  const x11::Connection& c = conn_;
  // The result can be smaller than the wanted area, and its first pixel is then the clipped
  // corner. Clipping must precede the request, because GetImage fails on a rectangle that reaches
  // outside the root.
  const Rect rect = wanted.intersect(screen_rect());
  if (rect.empty()) return std::unexpected(std::string("the area lies outside the screen"));
  xcb_screen_t* screen = c.screen();
  const xcb_visualtype_t* visual = root_visual(screen);
  const int bpp = bits_per_pixel(c.get(), screen->root_depth);
  // The conversion below reads four bytes per pixel, so other layouts are refused here.
  if (visual == nullptr || bpp != 32 || (screen->root_depth != 24 && screen->root_depth != 32)) {
    return std::unexpected(
        fmt::format("unsupported pixel format (depth {}, {} bits per pixel)", screen->root_depth, bpp));
  }
  const auto image = TRY(c.reply<xcb_get_image_reply_t>(
      xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.root(), static_cast<std::int16_t>(rect.x),
                    static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                    static_cast<std::uint16_t>(rect.height), ~0u),
      "GetImage", std::chrono::seconds(5)));
  const std::uint8_t* data = xcb_get_image_data(image.get());
  const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));

  const std::size_t width = static_cast<std::size_t>(rect.width);
  const std::size_t height = static_cast<std::size_t>(rect.height);
  // Rows are padded to the server's scanline unit; 32-bit pixels are always aligned.
  const std::size_t stride = width * 4;
  // Keeps the loop's reads inside the reply, since it touches exactly stride * height bytes.
  if (length < stride * height) return std::unexpected(std::string("the X server sent a short image"));
  const bool lsb_first = xcb_get_setup(c.get())->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;

  RgbaImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.resize(stride * height);
  for (std::size_t i = 0; i < width * height; ++i) {
    const std::uint8_t* p = data + i * 4;
    // The server chooses the byte order, whatever this machine uses. Bytes 56 34 12 00, least
    // significant first, make 0x00123456, from which a red mask of 0xff0000 takes 0x12.
    const std::uint32_t pixel = lsb_first ? (p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24))
                                          : ((std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    std::uint8_t* q = out.pixels.data() + i * 4;
    q[0] = channel(pixel, visual->red_mask);
    q[1] = channel(pixel, visual->green_mask);
    q[2] = channel(pixel, visual->blue_mask);
    // At depth 24 the fourth byte is padding and not alpha, so each pixel is written opaque.
    q[3] = 255;
  }
  return out;
}

}  // namespace screen_capture
