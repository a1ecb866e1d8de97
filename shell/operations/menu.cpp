// The "menu" family: menus that pages build and pop up in their window; a chosen item reaches
// the program's menu-event handlers.
#include "operation.hpp"

#include <algorithm>
#include <deque>
#include <optional>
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

// An item of a page menu as the page last described it: a menu is rebuilt from these after
// every change, so the widget never drifts from what `menu|items` reports.
struct PageItem {
  menu::Item item;
  std::optional<bool> checked;  // set once the page made it a check item
};

struct PageMenu {
  std::string window;
  GtkWidget* menu;  // owned (a floating reference taken)
  std::vector<PageItem> items;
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

GtkWidget* build(Core& core, const std::vector<PageItem>& items) {
  GtkWidget* widget = gtk_menu_new();
  g_object_ref_sink(widget);
  for (const auto& [item, checked] : items) {
    GtkWidget* child = item.kind == menu::Item::Kind::Separator ? gtk_separator_menu_item_new()
                       : checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                 : gtk_menu_item_new_with_label(item.text.c_str());
    if (item.kind == menu::Item::Kind::Custom) {
      gtk_widget_set_sensitive(child, item.enabled);
      if (checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(child), *checked);
      // A pop-up menu has no accelerator group: the keys are shown beside the text.
      if (auto accel = menu::parse_accelerator(item.accelerator); !item.accelerator.empty() && accel) {
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(child)); GTK_IS_ACCEL_LABEL(label))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel->key, accel->modifiers);
      }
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
  std::vector<PageItem> page_items;
  for (auto& item : *items) page_items.push_back(PageItem{std::move(item), std::nullopt});
  GtkWidget* widget = build(call.core, page_items);
  state.menus[id] = PageMenu{window, widget, std::move(page_items)};
  return Json(id);
}

// The calling window's menu named by `menu`, or why not.
std::expected<PageMenu*, std::string> own_menu(OpCall& call) {
  const Json* id = call.args.raw("menu");
  if (id == nullptr || !id->is_number_unsigned())
    return std::unexpected(std::string("invalid args: `menu` must be a menu id"));
  auto& state = page_menus();
  const auto it = state.menus.find(id->get<std::uint64_t>());
  if (it == state.menus.end() || it->second.window != call.window.config.label)
    return std::unexpected(fmt::format("menu {} not found", id->dump()));
  return &it->second;
}

// Rebuilds the widget after a change (a menu on screen is closed first: it shows the old items).
void rebuild(OpCall& call, PageMenu& menu) {
  gtk_menu_popdown(GTK_MENU(menu.menu));
  gtk_widget_destroy(menu.menu);
  g_object_unref(menu.menu);
  menu.menu = build(call.core, menu.items);
}

Json describe(const std::vector<PageItem>& items) {
  Json out = Json::array();
  for (const auto& [item, checked] : items) {
    if (item.kind == menu::Item::Kind::Separator) {
      out.push_back({{"kind", "separator"}});
      continue;
    }
    Json entry = {{"kind", "item"}, {"id", item.id}, {"text", item.text}, {"enabled", item.enabled}};
    if (!item.accelerator.empty()) entry["accelerator"] = item.accelerator;
    if (checked) entry["checked"] = *checked;
    out.push_back(std::move(entry));
  }
  return out;
}

// Adds `items` (described as for `menu|new`) at `at`, keeping ids unique and the item cap.
OpResult add_items(OpCall& call, std::optional<std::size_t> at) {
  auto menu = own_menu(call);
  if (!menu) return std::unexpected(menu.error());
  auto items = menu::parse_page_menu(call.args.raw("items"));
  if (!items) return std::unexpected(items.error());
  auto& current = (*menu)->items;
  if (current.size() + items->size() > menu::PAGE_MENU_MAX_ITEMS)
    return std::unexpected(fmt::format("invalid menu: a menu holds at most {} items, got {}",
                                       menu::PAGE_MENU_MAX_ITEMS, current.size() + items->size()));
  for (const auto& item : *items)
    for (const auto& existing : current)
      if (item.kind == menu::Item::Kind::Custom && existing.item.id == item.id)
        return std::unexpected(fmt::format("invalid menu: duplicate item id \"{}\"", item.id));
  const std::size_t position = std::min(at.value_or(current.size()), current.size());
  std::vector<PageItem> added;
  for (auto& item : *items) added.push_back(PageItem{std::move(item), std::nullopt});
  current.insert(current.begin() + std::ptrdiff_t(position), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  rebuild(call, **menu);
  return done();
}

OpResult append(OpCall& call) {
  return add_items(call, std::nullopt);
}

OpResult prepend(OpCall& call) {
  return add_items(call, 0);
}

OpResult insert(OpCall& call) {
  auto position = call.args.integer("position", 0, std::int64_t(menu::PAGE_MENU_MAX_ITEMS));
  if (!position) return std::unexpected(position.error());
  return add_items(call, std::size_t(*position));
}

// The item named by `item` in the calling window's menu, or why not.
std::expected<std::pair<PageMenu*, PageItem*>, std::string> own_item(OpCall& call) {
  auto menu = own_menu(call);
  if (!menu) return std::unexpected(menu.error());
  auto id = call.args.text("item");
  if (!id) return std::unexpected(id.error());
  for (auto& entry : (*menu)->items)
    if (entry.item.kind == menu::Item::Kind::Custom && entry.item.id == *id) return std::pair{*menu, &entry};
  return std::unexpected(fmt::format("item \"{}\" not found", *id));
}

OpResult remove(OpCall& call) {
  auto found = own_item(call);
  if (!found) return std::unexpected(found.error());
  auto& items = found->first->items;
  items.erase(items.begin() + (found->second - items.data()));
  rebuild(call, *found->first);
  return done();
}

OpResult list(OpCall& call) {
  auto menu = own_menu(call);
  if (!menu) return std::unexpected(menu.error());
  return value(describe((*menu)->items));
}

OpResult set_text(OpCall& call) {
  auto found = own_item(call);
  if (!found) return std::unexpected(found.error());
  auto text = call.args.text("text");
  if (!text) return std::unexpected(text.error());
  found->second->item.text = std::move(*text);
  rebuild(call, *found->first);
  return done();
}

OpResult set_enabled(OpCall& call) {
  auto found = own_item(call);
  if (!found) return std::unexpected(found.error());
  const Json* enabled = call.args.raw("enabled");
  if (enabled == nullptr || !enabled->is_boolean())
    return std::unexpected(std::string("invalid args: `enabled` must be a boolean"));
  found->second->item.enabled = enabled->get<bool>();
  rebuild(call, *found->first);
  return done();
}

OpResult set_checked(OpCall& call) {
  auto found = own_item(call);
  if (!found) return std::unexpected(found.error());
  const Json* checked = call.args.raw("checked");
  if (checked == nullptr || !checked->is_boolean())
    return std::unexpected(std::string("invalid args: `checked` must be a boolean"));
  found->second->checked = checked->get<bool>();
  rebuild(call, *found->first);
  return done();
}

OpResult set_accelerator(OpCall& call) {
  auto found = own_item(call);
  if (!found) return std::unexpected(found.error());
  auto text = call.args.opt_text("accelerator");
  if (!text) return std::unexpected(text.error());
  const std::string accelerator = text->value_or("");
  if (!accelerator.empty()) {
    if (auto parsed = menu::parse_accelerator(accelerator); !parsed) return std::unexpected(parsed.error());
  }
  found->second->item.accelerator = accelerator;
  rebuild(call, *found->first);
  return done();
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
    {"menu|append", append},
    {"menu|prepend", prepend},
    {"menu|insert", insert},
    {"menu|remove", remove},
    {"menu|items", list},
    {"menu|set_text", set_text},
    {"menu|set_enabled", set_enabled},
    {"menu|set_checked", set_checked},
    {"menu|set_accelerator", set_accelerator},
};

}  // namespace

std::span<const Operation> menu_operations() {
  return OPERATIONS;
}

std::expected<std::vector<PageMenuEntry>, std::string> page_menu_entries(const std::string& owner, const Json& id) {
  const auto& menus = page_menus().menus;
  const auto it = id.is_number_unsigned() ? menus.find(id.get<std::uint64_t>()) : menus.end();
  if (it == menus.end() || it->second.window != owner) return std::unexpected(fmt::format("menu {} not found", id.dump()));
  std::vector<PageMenuEntry> out;
  for (const auto& [item, checked] : it->second.items) out.push_back(PageMenuEntry{item, checked});
  return out;
}

}  // namespace detail
}  // namespace shell
