/*
 * Mirrors the tray's menu options as a libdbusmenu tree and carries a host's choice back to
 * `TrayState::menu_chosen`. `items_` runs parallel to `options.menu`, so one index serves both;
 * `build` sets up that pairing and `update` depends on it.
 */
#include "tray_sni_menu.hpp"

namespace shell::tray {
namespace {

constexpr const char* ID_KEY = "shell-tray-index";

}  // namespace

// Has to run while `root_` still holds the items, as `items_` only borrows them.
void ExportedMenu::disconnect_items() {
  for (DbusmenuMenuitem* item : items_) g_signal_handlers_disconnect_by_data(item, this);
  items_.clear();
}

void ExportedMenu::drop() {
  disconnect_items();
  server_.reset();
  root_.reset();
}

void ExportedMenu::build(const std::string& path) {
  disconnect_items();
  sys::Ref<DbusmenuMenuitem> root = sys::adopt(dbusmenu_menuitem_new());
  for (std::size_t i = 0; i < tray_->options.menu.size(); ++i) {
    const auto owned = sys::adopt(dbusmenu_menuitem_new());
    DbusmenuMenuitem* item = owned.get();  // held by `root` once appended
    // Stored one higher, so the first item is 1: missing data reads back as 0, which the handler
    // rejects.
    g_object_set_data(G_OBJECT(item), ID_KEY, GUINT_TO_POINTER(i + 1));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer data) {
                       auto* self = static_cast<ExportedMenu*>(data);
                       const auto index = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), ID_KEY));
                       const auto& menu = self->tray_->options.menu;
                       // The tray's menu may have changed since this item was built, so its
                       // position is checked again.
                       if (index == 0 || index > menu.size() || menu[index - 1].separator) return;
                       // A copy, so the id outlives a change to the menu during the call.
                       const std::string id = menu[index - 1].id;
                       detail::guarded("tray menu", [&] { self->tray_->menu_chosen(id); });
                     }),
                     this);
    dbusmenu_menuitem_child_append(root.get(), item);
    // Comes before `update(i)`, which ignores an index that `items_` doesn't reach yet.
    items_.push_back(item);
    update(i);
  }
  // The server is kept between builds, so `path` counts only for the first build, or the first
  // after `drop`.
  if (!server_) server_ = sys::adopt(dbusmenu_server_new(path.c_str()));
  dbusmenu_server_set_root(server_.get(), root.get());
  root_ = std::move(root);
}

void ExportedMenu::update(std::size_t index) {
  // Checks `items_` only: after the tray's menu got shorter, `build` has to run first.
  if (index >= items_.size()) return;
  const MenuItem& item = tray_->options.menu[index];
  DbusmenuMenuitem* exported = items_[index];
  if (item.separator) {
    dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return;
  }
  dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
  dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
  if (item.checked) {
    dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(
        exported, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        *item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
}

}  // namespace shell::tray
