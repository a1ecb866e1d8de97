// The "menu" family: menus that pages build, pop up in their window or install as menu bars; a
// chosen item reaches the program's menu-event handlers (a standard item does its own action).
#include "shell/internal/operation.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "shell/internal/menu_build.hpp"
#include "shell/internal/windows.hpp"
#include "shell/menu.hpp"
#include "common/try.hpp"

namespace shell {

namespace detail {
namespace menu_ops {
namespace {

// An item of a page menu as the page last described it: a menu is rebuilt from these after
// every change, so the widget never drifts from what `menu|items` reports.
struct PageItem {
  menu::Item item;  // its `checked` is set once the page made it a check item
};

// A pop-up menu widget of our own (its floating reference taken): destroyed, which takes it off
// the screen and out of its toplevel, then let go.
struct DestroyMenu {
  void operator()(GtkWidget* menu) const {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
};
using MenuWidget = std::unique_ptr<GtkWidget, DestroyMenu>;

struct PageMenu {
  std::string window;
  MenuWidget menu;
  std::vector<PageItem> items;
  std::uint64_t id = 0;
};

struct PageMenus {
  std::map<std::uint64_t, PageMenu> menus;
  std::uint64_t next_id = 1;
};

PageMenus& page_menus() {
  static PageMenus state;  // main thread only
  return state;
}

void drop_menu(Core& core, std::map<std::uint64_t, PageMenu>::iterator it) {
  it->second.menu.reset();
  page_menu_dropped(core, it->first);
  page_menus().menus.erase(it);
}

std::vector<menu::Item> items_of(const std::vector<PageItem>& items) {
  std::vector<menu::Item> out;
  for (const auto& entry : items) out.push_back(entry.item);
  return out;
}

// The pop-up widget; it has no accelerator group, so keys are shown beside the texts only.
MenuWidget build(Core& core, const std::string& window, const std::vector<PageItem>& items) {
  MenuWidget widget(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  const auto self = core.self.lock();
  for (const auto& entry : items)
    gtk_menu_shell_append(GTK_MENU_SHELL(widget.get()), build_menu_item(self, window, entry.item, nullptr));
  gtk_widget_show_all(widget.get());
  return widget;
}

// A new menu of the calling window holding `items`; its id.
OpResult add_menu(OpCall& call, std::vector<menu::Item> items) {
  const std::string& window = call.window.config.label;
  auto& state = page_menus();
  std::size_t owned = 0;
  for (const auto& [id, menu] : state.menus) owned += menu.window == window;
  if (owned >= menu::PAGE_MENUS_PER_WINDOW) {
    for (auto it = state.menus.begin(); it != state.menus.end(); ++it) {
      if (it->second.window == window) {
        drop_menu(call.core, it);  // the window's oldest
        break;
      }
    }
  }
  const std::uint64_t id = state.next_id++;
  std::vector<PageItem> page_items;
  for (auto& item : items) page_items.push_back(PageItem{std::move(item)});
  MenuWidget widget = build(call.core, window, page_items);
  state.menus[id] = PageMenu{window, std::move(widget), std::move(page_items), id};
  return Json(id);
}

OpResult create(OpCall& call) {
  return add_menu(call, TRY(menu::parse_page_menu(call.args.raw("items"))));
}

OpResult create_default(OpCall& call) {
  return add_menu(call, menu::default_items());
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

// Rebuilds the widget after a change (a menu on screen is closed first: it shows the old items),
// and the menu bars the menu feeds.
void rebuild(OpCall& call, PageMenu& menu) {
  gtk_menu_popdown(GTK_MENU(menu.menu.get()));
  menu.menu.reset();
  menu.menu = build(call.core, menu.window, menu.items);
  page_menu_changed(call.core, menu.id, items_of(menu.items));
}

Json describe(const std::vector<PageItem>& items) {
  Json out = Json::array();
  for (const auto& [item] : items) {
    if (item.kind == menu::Item::Kind::Separator) {
      out.push_back({{"kind", "separator"}});
      continue;
    }
    Json entry =
        item.kind == menu::Item::Kind::Standard
            ? Json{{"kind", "standard"}, {"name", menu::standard_name(item.standard)}, {"text", item.text}}
            : Json{{"kind", "item"}, {"id", item.id}, {"text", item.text}, {"enabled", item.enabled}};
    if (!item.accelerator.empty()) entry["accelerator"] = item.accelerator;
    if (item.checked) entry["checked"] = *item.checked;
    if (item.icon) entry["icon"] = true;
    out.push_back(std::move(entry));
  }
  return out;
}

// Adds `items` (described as for `menu|new`) at `at`, keeping ids unique and the item cap.
OpResult add_items(OpCall& call, std::optional<std::size_t> at) {
  PageMenu* menu = TRY(own_menu(call));
  auto items = TRY(menu::parse_page_menu(call.args.raw("items")));
  auto& current = menu->items;
  if (current.size() + items.size() > menu::PAGE_MENU_MAX_ITEMS)
    return std::unexpected(fmt::format("invalid menu: a menu holds at most {} items, got {}",
                                       menu::PAGE_MENU_MAX_ITEMS, current.size() + items.size()));
  for (const auto& item : items)
    for (const auto& existing : current)
      if (item.kind == menu::Item::Kind::Custom && existing.item.id == item.id)
        return std::unexpected(fmt::format("invalid menu: duplicate item id \"{}\"", shown(item.id)));
  const std::size_t position = std::min(at.value_or(current.size()), current.size());
  std::vector<PageItem> added;
  for (auto& item : items) added.push_back(PageItem{std::move(item)});
  current.insert(current.begin() + std::ptrdiff_t(position), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  rebuild(call, *menu);
  return done();
}

OpResult append(OpCall& call) {
  return add_items(call, std::nullopt);
}

OpResult prepend(OpCall& call) {
  return add_items(call, 0);
}

OpResult insert(OpCall& call) {
  const auto position = TRY(call.args.integer("position", 0, std::int64_t(menu::PAGE_MENU_MAX_ITEMS)));
  return add_items(call, std::size_t(position));
}

// The item named by `item` in the calling window's menu, or why not.
std::expected<std::pair<PageMenu*, PageItem*>, std::string> own_item(OpCall& call) {
  PageMenu* menu = TRY(own_menu(call));
  const auto id = TRY(call.args.text("item", MAX_ID_BYTES));
  for (auto& entry : menu->items)
    if (entry.item.kind == menu::Item::Kind::Custom && entry.item.id == id) return std::pair{menu, &entry};
  return std::unexpected(fmt::format("item \"{}\" not found", shown(id)));
}

OpResult remove(OpCall& call) {
  const auto [menu, item] = TRY(own_item(call));
  auto& items = menu->items;
  items.erase(items.begin() + (item - items.data()));
  rebuild(call, *menu);
  return done();
}

OpResult list(OpCall& call) {
  return value(describe(TRY(own_menu(call))->items));
}

OpResult set_text(OpCall& call) {
  const auto [menu, item] = TRY(own_item(call));
  item->item.text = TRY(call.args.text("text", MAX_TITLE_BYTES));
  rebuild(call, *menu);
  return done();
}

OpResult set_enabled(OpCall& call) {
  const auto [menu, item] = TRY(own_item(call));
  const Json* enabled = call.args.raw("enabled");
  if (enabled == nullptr || !enabled->is_boolean())
    return std::unexpected(std::string("invalid args: `enabled` must be a boolean"));
  item->item.enabled = enabled->get<bool>();
  rebuild(call, *menu);
  return done();
}

OpResult set_checked(OpCall& call) {
  const auto [menu, item] = TRY(own_item(call));
  const Json* checked = call.args.raw("checked");
  if (checked == nullptr || !checked->is_boolean())
    return std::unexpected(std::string("invalid args: `checked` must be a boolean"));
  item->item.checked = checked->get<bool>();
  rebuild(call, *menu);
  return done();
}

OpResult set_accelerator(OpCall& call) {
  const auto [menu, item] = TRY(own_item(call));
  const std::string accelerator = TRY(call.args.opt_text("accelerator", MAX_TITLE_BYTES)).value_or("");
  if (!accelerator.empty()) TRY(menu::parse_accelerator(accelerator));
  item->item.accelerator = accelerator;
  rebuild(call, *menu);
  return done();
}

OpResult set_icon(OpCall& call) {
  const auto [menu, item] = TRY(own_item(call));
  // Null (or no icon at all) removes the icon.
  const Json* icon = call.args.raw("icon");
  if (icon != nullptr && !(icon->is_number_unsigned() && icon->get<std::uint64_t>() <= UINT32_MAX))
    return std::unexpected(std::string("invalid args: `icon` must be an image rid or null"));
  std::shared_ptr<GdkPixbuf> pixbuf;
  if (icon != nullptr) {
    pixbuf = TRY(image_pixbuf(call.core, call.window.config.label, icon->get<std::uint32_t>()));
  }
  item->item.icon = std::move(pixbuf);
  rebuild(call, *menu);
  return done();
}

// Installs the calling window's menu `menu` through `install` (given its id and items).
template <class Install>
OpResult install(OpCall& call, Install&& install) {
  const PageMenu* menu = TRY(own_menu(call));
  TRY(install(menu->id, items_of(menu->items)));
  return done();
}

OpResult set_as_app_menu(OpCall& call) {
  return install(
      call, [&](std::uint64_t id, const std::vector<menu::Item>& items) -> std::expected<void, std::string> {
        for (const auto& window : windows_with_menu_bar(call.core)) {
          if (auto set = set_page_menu_bar(call.core, window, id, items); !set) return set;
        }
        return {};
      });
}

OpResult set_as_window_menu(OpCall& call) {
  return install(call, [&](std::uint64_t id, const std::vector<menu::Item>& items) {
    return set_page_menu_bar(call.core, call.window.config.label, id, items);
  });
}

OpResult set_as_help_menu(OpCall& call) {
  return install(call, [&](std::uint64_t id, const std::vector<menu::Item>& items) {
    return set_page_help_menu(call.core, call.window.config.label, id, items);
  });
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
  gtk_menu_popup_at_rect(GTK_MENU(it->second.menu.get()), target, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // Opened without a click of its own: keys move from the first item, as for a menu opened
  // from the keyboard.
  gtk_menu_shell_select_first(GTK_MENU_SHELL(it->second.menu.get()), TRUE);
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
    {"menu|default", create_default},
    {"menu|set_icon", set_icon},
    {"menu|set_as_app_menu", set_as_app_menu},
    {"menu|set_as_window_menu", set_as_window_menu},
    {"menu|set_as_help_menu", set_as_help_menu},
};

}  // namespace
}  // namespace menu_ops

void drop_page_menus_of(Core& core, const std::string& window) {
  auto& menus = menu_ops::page_menus().menus;
  for (auto it = menus.begin(); it != menus.end();) {
    auto next = std::next(it);
    if (it->second.window == window) menu_ops::drop_menu(core, it);
    it = next;
  }
}

std::span<const Operation> menu_operations() {
  return menu_ops::OPERATIONS;
}

std::expected<std::vector<menu::Item>, std::string> page_menu_items(const std::string& owner,
                                                                    const Json& id) {
  const auto& menus = menu_ops::page_menus().menus;
  const auto it = id.is_number_unsigned() ? menus.find(id.get<std::uint64_t>()) : menus.end();
  if (it == menus.end() || it->second.window != owner)
    return std::unexpected(fmt::format("menu {} not found", id.dump()));
  std::vector<menu::Item> out;
  for (const auto& entry : it->second.items) out.push_back(entry.item);
  return out;
}

}  // namespace detail
}  // namespace shell
