// The "menu" family: menus that pages build and pop up in their window; a chosen item reaches
// the program's menu-event handlers.
#include "operation.hpp"

#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "../src/menu_events.hpp"
#include "../src/windows.hpp"
#include "shell/menu.hpp"

namespace shell {

namespace menu {

std::expected<std::vector<Item>, std::string> parse_page_menu(const Json* found) {
  if (found == nullptr || !found->is_array()) return std::unexpected(std::string("invalid menu: `items` must be an array"));
  if (found->size() > PAGE_MENU_MAX_ITEMS)
    return std::unexpected(fmt::format("invalid menu: a menu holds at most {} items, got {}", PAGE_MENU_MAX_ITEMS, found->size()));
  std::vector<Item> items;
  std::set<std::string> ids;
  std::size_t index = 0;
  for (const auto& entry : *found) {
    if (!entry.is_object()) return std::unexpected(fmt::format("invalid menu: item {} is not an object", index));
    const auto kind = entry.find("kind");
    if (kind == entry.end() || !kind->is_string())
      return std::unexpected(fmt::format("invalid menu: item {} has no `kind`", index));
    if (*kind == "separator") {
      items.push_back(Item::separator());
    } else if (*kind == "item") {
      const auto id = entry.find("id");
      const auto text = entry.find("text");
      const auto enabled = entry.find("enabled");
      if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return std::unexpected(fmt::format("invalid menu: item {} needs a non-empty text `id`", index));
      if (text == entry.end() || !text->is_string())
        return std::unexpected(fmt::format("invalid menu: item {} needs a text `text`", index));
      if (enabled != entry.end() && !enabled->is_boolean())
        return std::unexpected(fmt::format("invalid menu: `enabled` of item {} must be a boolean", index));
      const std::string& id_text = id->get_ref<const std::string&>();
      if (!ids.insert(id_text).second)
        return std::unexpected(fmt::format("invalid menu: duplicate item id \"{}\"", id_text));
      items.push_back(Item::custom(id_text, text->get<std::string>(), {}, enabled == entry.end() || enabled->get<bool>()));
    } else {
      return std::unexpected(fmt::format("invalid menu: unknown kind {} of item {}", kind->dump(), index));
    }
    ++index;
  }
  return items;
}

}  // namespace menu

namespace detail {

namespace {

struct PageMenu {
  std::string window;
  GtkWidget* menu;  // owned (a floating reference taken)
};

struct PageMenus {
  std::map<std::uint64_t, PageMenu> menus;
  std::uint64_t next_id = 1;
};

PageMenus& page_menus() {
  static PageMenus state;  // main thread only
  return state;
}

void drop_menu(std::map<std::uint64_t, PageMenu>::iterator it) {
  gtk_widget_destroy(it->second.menu);
  g_object_unref(it->second.menu);
  page_menus().menus.erase(it);
}

struct ItemActivation {
  std::weak_ptr<Core> core;
  std::string id;
};

GtkWidget* build(Core& core, const std::vector<menu::Item>& items) {
  GtkWidget* widget = gtk_menu_new();
  g_object_ref_sink(widget);
  for (const auto& item : items) {
    GtkWidget* child = item.kind == menu::Item::Kind::Separator ? gtk_separator_menu_item_new()
                                                                : gtk_menu_item_new_with_label(item.text.c_str());
    if (item.kind == menu::Item::Kind::Custom) {
      gtk_widget_set_sensitive(child, item.enabled);
      auto* activation = new ItemActivation{core.self, item.id};
      g_signal_connect_data(child, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* activation = static_cast<ItemActivation*>(data);
                              if (auto core = activation->core.lock()) dispatch_menu_event(*core, activation->id);
                            }),
                            activation, [](gpointer data, GClosure*) { delete static_cast<ItemActivation*>(data); },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), child);
  }
  gtk_widget_show_all(widget);
  return widget;
}

OpResult create(OpCall& call) {
  auto items = menu::parse_page_menu(call.args.raw("items"));
  if (!items) return std::unexpected(items.error());
  const std::string& window = call.window.config.label;
  auto& state = page_menus();
  std::size_t owned = 0;
  for (const auto& [id, menu] : state.menus) owned += menu.window == window;
  if (owned >= menu::PAGE_MENUS_PER_WINDOW) {
    for (auto it = state.menus.begin(); it != state.menus.end(); ++it) {
      if (it->second.window == window) {
        drop_menu(it);  // the window's oldest
        break;
      }
    }
  }
  const std::uint64_t id = state.next_id++;
  state.menus[id] = PageMenu{window, build(call.core, *items)};
  return Json(id);
}

OpResult popup(OpCall& call) {
  const Json* id = call.args.raw("menu");
  if (id == nullptr || !id->is_number_unsigned())
    return std::unexpected(std::string("invalid menu pop-up: `menu` must be a menu id"));
  auto& state = page_menus();
  const auto it = state.menus.find(id->get<std::uint64_t>());
  if (it == state.menus.end() || it->second.window != call.window.config.label)
    return std::unexpected(fmt::format("menu {} not found", id->dump()));
  auto coordinate = [&](const char* key) {
    const Json* value = call.args.raw(key);
    return value != nullptr && value->is_number() ? std::clamp(value->get<double>(), -1e6, 1e6) : 0.0;
  };
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(call.window.view));
  if (target == nullptr) return std::unexpected(std::string("the window is not on screen"));
  GdkRectangle at{int(coordinate("x")), int(coordinate("y")), 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(it->second.menu), target, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         nullptr);
  // Opened without a click of its own: keys move from the first item, as for a menu opened
  // from the keyboard.
  gtk_menu_shell_select_first(GTK_MENU_SHELL(it->second.menu), TRUE);
  return Json(nullptr);
}

const Operation OPERATIONS[] = {
    {"menu|new", create},
    {"menu|popup", popup},
};

}  // namespace

std::span<const Operation> menu_operations() {
  return OPERATIONS;
}

}  // namespace detail
}  // namespace shell
