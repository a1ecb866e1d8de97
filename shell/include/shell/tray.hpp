// The tray: icons in the desktop's status area, each with a menu. Two real backends: a
// StatusNotifierItem on the session bus (menu exported over D-Bus with libdbusmenu) when an
// org.kde.StatusNotifierWatcher is there, otherwise an XEmbed icon (GtkStatusIcon) for a
// system-tray manager on the display. An icon counts as present while a host shows it: a watcher
// that reports a host for the StatusNotifierItem, an embedding for the XEmbed icon. Hosts come
// and go (a panel that starts late, or restarts): every icon stays offered for as long as it is
// up, registering again with each watcher that appears and waiting to be embedded by a tray
// manager that comes later. While a StatusNotifier host shows an icon its XEmbed icon stands
// back, so a panel that offers both shows it once. Choosing an item reaches the icon's own
// handler and then the application-wide menu-event handlers (shell/menu.hpp).
//
// Two ways to make an icon:
// - `create`, for the program's own icon: a PNG and at least one menu item are required.
// - `create_bare`, for icons that pages make: image and menu may be absent.
//
// `create`, `create_bare`, the callbacks and every `Tray` member but `set_item` and `hosted` run
// on the main thread; `Tray::set_item` and `Tray::hosted` may be called from any thread.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell::tray {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;       // a separator line: no id, text or state
  std::optional<bool> checked;  // a check item, with its state
};

enum class Backend { StatusNotifier, XEmbed };

// A pointer event on the icon. `button` 1 is the primary (left) button.
struct IconEvent {
  enum class Kind { Press, Release, DoubleClick };
  Kind kind = Kind::Release;
  int button = 1;
};

// An icon as 8-bit RGBA rows without padding (width × height × 4 bytes).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// Hosts draw tray icons small, and a StatusNotifierItem sends its pixels in a D-Bus message:
// larger images are scaled down to this many pixels a side.
inline constexpr int MAX_ICON_SIDE = 256;

struct Options {
  std::string id;                      // the icon's id, as hosts show it
  std::string icon_png;                // the icon, PNG bytes
  std::optional<RgbaImage> icon_rgba;  // the icon as pixels, used instead of `icon_png`
  std::string tooltip;
  std::string title;  // "" shows the tooltip as the title
  bool visible = true;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;  // whether a left click opens the menu instead of an icon event
  std::function<void(AppHandle&, const std::string& id)> on_menu_event;
  std::function<void(AppHandle&, const IconEvent&)> on_icon_event;
  // Once, within a short bound of the start: the backend whose host took the icon, or why no
  // host shows it (yet).
  std::function<void(AppHandle&, std::expected<Backend, std::string>)> on_ready;
  // After `on_ready`: each time another host shows the icon (with its backend) or no host shows
  // it any longer (the reason).
  std::function<void(AppHandle&, std::expected<Backend, std::string>)> on_host_change;
};

class TrayState;

// A tray icon; kept alive by the shell until `remove` (the program's own icon: for the life of
// the program).
class Tray {
 public:
  // Changes an item's text and enabled state (an unknown id does nothing).
  void set_item(const std::string& id, const std::string& text, bool enabled) const;
  // Whether a host shows the icon now.
  bool hosted() const;

  const std::string& id() const;
  // Null removes the image (hosts show an empty icon). Fails on pixels that do not match the size.
  std::expected<void, std::string> set_icon(std::optional<RgbaImage> image) const;
  void set_tooltip(std::string tooltip) const;
  void set_title(std::string title) const;
  // Hidden: the StatusNotifierItem is Passive (hosts hide it), the XEmbed icon is withdrawn.
  void set_visible(bool visible) const;
  // Replaces the menu (an empty one is allowed); fails, changing nothing, on duplicate or empty ids.
  std::expected<void, std::string> set_menu(std::vector<MenuItem> menu) const;
  void set_menu_on_left_click(bool on) const;
  // Takes the icon off the bus or the display and lets it go; later calls do nothing.
  void remove() const;

  explicit Tray(std::shared_ptr<TrayState> state);

 private:
  std::shared_ptr<TrayState> state_;
};

// Starts looking for a host; `options.on_ready` tells the outcome. Fails at once on a bad
// description (no items, duplicate ids, an icon that is not a PNG).
std::expected<Tray, std::string> create(const AppHandle& app, Options options);

// As `create`, for an icon that may lack image and menu and waits for a host that comes later.
std::expected<Tray, std::string> create_bare(const AppHandle& app, Options options);

// Whether an icon that is up (not removed) has this id.
bool id_in_use(const std::string& id);

// Whether a host shows one of the program's icons now (up and not set hidden). Main thread.
bool any_shown();

}  // namespace shell::tray
