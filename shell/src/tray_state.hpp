// Shared state of one tray icon and its two backends (tray_sni.cpp, tray_xembed.cpp). Main
// thread only, except `hosted`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "common/source_id.hpp"
#include "shell/internal/core.hpp"
#include "shell/tray.hpp"

namespace shell::tray {

// What changed in the icon's description, for the backend that shows it.
enum class Change { Icon, Tooltip, Title, Visibility, Menu };

// A backend offers the icon to the hosts of its kind for as long as it lives: a host that comes
// later, or comes back after it went, shows it. It tells the tray state when a host starts or
// stops showing it (`TrayState::backend_changed`). Destroying a backend takes the icon away from
// its host; no callback of it runs after that.
class IconBackend {
 public:
  virtual ~IconBackend() = default;
  virtual void start() = 0;
  virtual void update_item(std::size_t index) = 0;
  virtual void changed(Change what) = 0;
  // Whether a host shows the icon now; when not, why not.
  virtual bool shown() const = 0;
  virtual std::string why_not() const = 0;
  // Whether its first look for a host has ended (shown or not).
  virtual bool settled() const = 0;
  // Whether to offer the icon at all (the XEmbed icon stands back while a StatusNotifier host
  // shows the item, so a panel that is both shows one icon).
  virtual void offer(bool) {}
};

class TrayState {
 public:
  std::weak_ptr<detail::Core> core;
  Options options;
  sys::Ref<GdkPixbuf> icon;  // null: no image
  std::atomic<bool> hosted{false};
  std::optional<Backend> shown_by;  // the backend whose host shows the icon
  bool ready_reported = false;
  bool removed = false;
  sys::SourceId ready_timer;  // the bound of the first look for a host
  std::unique_ptr<IconBackend> sni;
  std::unique_ptr<IconBackend> xembed;
  GtkWidget* popup = nullptr;  // the menu as a GTK menu, for hosts that ask us to show it
  bool popup_stale = false;    // rebuild before the next pop-up (its items or states changed)

  ~TrayState();
  void menu_chosen(const std::string& id);
  void icon_event(const IconEvent& event);
  // A backend's host started or stopped showing the icon, or its first look ended.
  void backend_changed();
  void report_ready(std::expected<Backend, std::string> outcome);
  void pop_up_menu(guint button, guint32 time);
  // Tells the live backends (and the pop-up menu) what changed.
  void changed(Change what);
  void drop_popup();
};

// Bound of the first look for a host: `on_ready` tells by then whether one shows the icon.
inline constexpr guint HOST_WAIT_MS = 2000;
// Bound of each D-Bus call to the watcher.
inline constexpr std::chrono::milliseconds DBUS_CALL_TIMEOUT{1000};

std::unique_ptr<IconBackend> make_status_notifier_backend(TrayState* tray);
std::unique_ptr<IconBackend> make_xembed_backend(TrayState* tray);

}  // namespace shell::tray
