// The tray: an icon in the desktop's status area with a menu of plain items. Two real
// backends: a StatusNotifierItem on the session bus (menu exported over D-Bus with
// libdbusmenu) when an org.kde.StatusNotifierWatcher is there, otherwise an XEmbed icon
// (GtkStatusIcon) for a system-tray manager on the display. The tray counts as present only
// once a host has taken it: a watcher that reports a host for the StatusNotifierItem, an
// embedding for the XEmbed icon, each within a short bound; otherwise there is no tray.
// Choosing an item reaches the tray's own handler and then the application-wide menu-event
// handlers (shell/menu.hpp).
//
// `create` and the callbacks run on the main thread; `Tray::set_item` may be called from any thread.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell::tray {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class Backend { StatusNotifier, XEmbed };

// A pointer event on the icon. `button` 1 is the primary (left) button.
struct IconEvent {
  enum class Kind { Press, Release, DoubleClick };
  Kind kind = Kind::Release;
  int button = 1;
};

struct Options {
  std::string id;        // the icon's id, as hosts show it
  std::string icon_png;  // the icon, PNG bytes
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;  // whether a left click opens the menu instead of an icon event
  std::function<void(AppHandle&, const std::string& id)> on_menu_event;
  std::function<void(AppHandle&, const IconEvent&)> on_icon_event;
  // Once: the backend whose host took the icon, or why there is no tray.
  std::function<void(AppHandle&, std::expected<Backend, std::string>)> on_ready;
};

class TrayState;

// A tray icon; kept alive by the shell for the life of the program.
class Tray {
 public:
  // Changes an item's text and enabled state (an unknown id does nothing).
  void set_item(const std::string& id, const std::string& text, bool enabled) const;
  // Whether a host shows the icon now.
  bool hosted() const;

  explicit Tray(std::shared_ptr<TrayState> state);

 private:
  std::shared_ptr<TrayState> state_;
};

// Starts looking for a host; `options.on_ready` tells the outcome. Fails at once on a bad
// description (no items, duplicate ids, an icon that is not a PNG).
std::expected<Tray, std::string> create(const AppHandle& app, Options options);

}  // namespace shell::tray
