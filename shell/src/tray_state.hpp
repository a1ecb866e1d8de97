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

class StatusNotifierBackend;
class XEmbedBackend;

class TrayState {
 public:
  std::weak_ptr<detail::Core> core;
  Options options;
  Ref<GdkPixbuf> icon;
  std::atomic<bool> hosted{false};
  bool ready_reported = false;
  std::unique_ptr<StatusNotifierBackend> sni;
  std::unique_ptr<XEmbedBackend> xembed;
  GtkWidget* popup = nullptr;  // the menu as a GTK menu, for hosts that ask us to show it

  ~TrayState();
  void menu_chosen(const std::string& id);
  void icon_event(const IconEvent& event);
  void report_ready(std::expected<Backend, std::string> outcome);
  void pop_up_menu(guint button, guint32 time);
};

// Bounded wait for a host to take the icon.
inline constexpr guint HOST_WAIT_MS = 2000;
// Bound of each D-Bus call to the watcher.
inline constexpr int DBUS_CALL_MS = 1000;

// The StatusNotifierItem backend: `start` calls `done` once, with an error text when no
// watcher or host takes the item.
class StatusNotifierBackend {
 public:
  explicit StatusNotifierBackend(TrayState* tray);
  ~StatusNotifierBackend();
  void start(std::function<void(std::expected<void, std::string>)> done);
  void update_item(std::size_t index);

  struct Impl;

 private:
  TrayState* tray_;
  std::unique_ptr<Impl> impl_;
};

// The XEmbed backend: `start` calls `done` once the icon is embedded, or with an error text
// when no tray manager embeds it within the bound.
class XEmbedBackend {
 public:
  explicit XEmbedBackend(TrayState* tray);
  ~XEmbedBackend();
  void start(std::function<void(std::expected<void, std::string>)> done);
  void update_item(std::size_t index);

  struct Impl;

 private:
  TrayState* tray_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::tray
