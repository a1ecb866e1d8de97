// The menu of a StatusNotifierItem as hosts read it: the tray's items exported with libdbusmenu
// at a path of the item's own ("/MenuBar/<n>"), rebuilt when the tray's menu changes and updated
// item by item. Main thread only.
#pragma once

#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/gobject_ref.hpp"
#include "tray_state.hpp"

namespace shell::tray {

class ExportedMenu {
 public:
  explicit ExportedMenu(TrayState* tray) : tray_(tray) {}
  ExportedMenu(const ExportedMenu&) = delete;  // its items' signals point at it
  ExportedMenu& operator=(const ExportedMenu&) = delete;
  ~ExportedMenu() { drop(); }

  // Builds the menu from the tray's items at `path`; a later call replaces it for hosts.
  void build(const std::string& path);
  // Shows the tray's item `index` as it is now (nothing before the first build).
  void update(std::size_t index);
  // Takes the menu off the bus; a choice in it no longer reaches the tray.
  void drop();

 private:
  void disconnect_items();

  TrayState* tray_;
  sys::Ref<DbusmenuServer> server_;
  sys::Ref<DbusmenuMenuitem> root_;
  std::vector<DbusmenuMenuitem*> items_;  // owned by root_
};

}  // namespace shell::tray
