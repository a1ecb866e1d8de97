// The StatusNotifierItem interface on the session bus, shared by the program's items.
//
// Several items share the program's session-bus connection. Each owns a bus name of its own,
// and hosts look for an item at "/StatusNotifierItem" under that name, so the one object at
// that path serves every item and tells them apart by the name a call was sent to. Signals of
// an item go out from the shared path: a host that watches one item may see another's change
// notice and re-reads its own item, no more. Main thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/gobject_ref.hpp"

namespace shell::tray::sni {

inline constexpr const char* ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

// The item's properties, as a GetAll lists them.
inline constexpr const char* PROPERTY_NAMES[] = {
    "Category",          "Id",       "Title",      "Status",
    "WindowId",          "IconName", "IconPixmap", "OverlayIconName",
    "AttentionIconName", "ToolTip",  "ItemIsMenu", "Menu"};

// The icon as ARGB32 in network byte order, as the item's IconPixmap carries it (none: empty).
GVariant* icon_pixmaps(GdkPixbuf* icon);

// An item the shared object serves.
class Item {
 public:
  // A call to this item (methods, and property reads through org.freedesktop.DBus.Properties).
  virtual void on_call(const std::string& interface, const std::string& method, GVariant* params,
                       GDBusMethodInvocation* invocation) = 0;

 protected:
  ~Item() = default;
};

// The one object at ITEM_PATH on the program's connection, and the items it serves by bus name.
struct ItemObject {
  guint object_id = 0;
  sys::Ref<GDBusConnection> connection;  // where it is registered (a new one after the bus went away)
  std::map<std::string, Item*, std::less<>> by_name;
  std::vector<Item*> order;  // oldest first: calls sent to the unique name go to it

  // Never destroyed, as the connection it is registered on (items may leave at exit).
  static ItemObject& get() {
    static auto* object = new ItemObject();  // main thread only
    return *object;
  }
  std::expected<void, std::string> ensure_registered(GDBusConnection* bus);
  Item* item_for(const char* destination) const {
    if (destination != nullptr) {
      if (const auto it = by_name.find(destination); it != by_name.end()) return it->second;
    }
    return order.empty() ? nullptr : order.front();
  }
};

}  // namespace shell::tray::sni
