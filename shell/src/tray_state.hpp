// Shared state of one tray icon and its two backends (tray_sni.cpp, tray_xembed.cpp). Main
// thread only, except `hosted`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core.hpp"
#include "shell/tray.hpp"

namespace shell::tray {

// What changed in the icon's description, for the backend that shows it.
enum class Change { Icon, Tooltip, Title, Visibility, Menu };

// A backend: `start` calls `done` once, with an error text when no host takes the icon within
// the bound; `update_item` and `changed` pass later changes on. Destroying a backend takes the
// icon away from its host; no callback of it runs after that.
class IconBackend {
 public:
  virtual ~IconBackend() = default;
  virtual void start(std::function<void(std::expected<void, std::string>)> done) = 0;
  virtual void update_item(std::size_t index) = 0;
  virtual void changed(Change what) = 0;
  // Whether the icon stays offered to hosts after `start` reported that none took it.
  virtual bool waiting_for_host() const = 0;
};

class TrayState {
 public:
  std::weak_ptr<detail::Core> core;
  Options options;
  Ref<GdkPixbuf> icon;      // null: no image
  bool persistent = false;  // made by `create_bare`: waits for a host that comes later
  std::atomic<bool> hosted{false};
  bool ready_reported = false;
  bool removed = false;
  std::unique_ptr<IconBackend> sni;
  std::unique_ptr<IconBackend> xembed;
  GtkWidget* popup = nullptr;  // the menu as a GTK menu, for hosts that ask us to show it
  bool popup_stale = false;    // rebuild before the next pop-up (its items or states changed)

  ~TrayState();
  void menu_chosen(const std::string& id);
  void icon_event(const IconEvent& event);
  void report_ready(std::expected<Backend, std::string> outcome);
  void pop_up_menu(guint button, guint32 time);
  // Tells the live backends (and the pop-up menu) what changed.
  void changed(Change what);
  void drop_popup();
};

// Bounded wait for a host to take the icon.
inline constexpr guint HOST_WAIT_MS = 2000;
// Bound of each D-Bus call to the watcher.
inline constexpr int DBUS_CALL_MS = 1000;

std::unique_ptr<IconBackend> make_status_notifier_backend(TrayState* tray);
std::unique_ptr<IconBackend> make_xembed_backend(TrayState* tray);

}  // namespace shell::tray
