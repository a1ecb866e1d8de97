// The "tray" family: tray icons that pages make. An icon is a page resource of the window that
// made it (closed with `resources|close`, gone with its window), with an id unique among the
// program's icons. Its image is one of the window's images, its menu one of the window's page
// menus (copied when set: later changes to that menu reach the icon when it is set again). A
// chosen menu item reaches the program's menu-event handlers, as a page menu's does; clicks on
// the icon reach the making window's pages only, as "tray-icon-event".
#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "resources.hpp"
#include "shell/tray.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace tray_ops {
namespace {

// Each icon takes room in the desktop's status area: a page cannot fill it.
constexpr std::size_t MAX_ICONS_PER_WINDOW = 8;
constexpr const char* ICON_EVENT = "tray-icon-event";

struct PageTrayIcon {
  tray::Tray tray;
  // Kept as the page set them: Linux has no template images, and a StatusNotifierItem sends
  // its pixels over D-Bus, so no temporary files are written.
  bool as_template = false;
  std::optional<std::string> temp_dir_path;

  explicit PageTrayIcon(tray::Tray made) : tray(std::move(made)) {}
  ~PageTrayIcon() { tray.remove(); }
  PageTrayIcon(const PageTrayIcon&) = delete;
  PageTrayIcon& operator=(const PageTrayIcon&) = delete;
};

// The calling window's icons, by rid.
std::vector<std::pair<std::uint32_t, PageTrayIcon*>> own_icons(OpCall& call) {
  std::vector<std::pair<std::uint32_t, PageTrayIcon*>> out;
  for (auto& [rid, resource] : call.core.resources)
    if (resource.owner == call.window.config.label && resource.type == resource_type<PageTrayIcon>())
      out.emplace_back(rid, static_cast<PageTrayIcon*>(resource.object.get()));
  return out;
}

std::expected<std::shared_ptr<PageTrayIcon>, std::string> own_icon(OpCall& call) {
  return find_resource<PageTrayIcon>(call.core, call.window.config.label, TRY(call.args.rid()));
}

std::expected<bool, std::string> required_boolean(const OpArgs& args, const char* key) {
  const Json* value = args.raw(key);
  if (value == nullptr || !value->is_boolean())
    return std::unexpected(fmt::format("invalid args: `{}` must be a boolean", key));
  return value->get<bool>();
}

// `icon`: absent or null for none, else one of the calling window's images.
std::expected<std::optional<tray::RgbaImage>, std::string> icon_arg(OpCall& call) {
  const Json* icon = call.args.raw("icon");
  if (icon == nullptr || icon->is_null()) return std::nullopt;
  if (!icon->is_number_unsigned() || icon->get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(std::string("invalid args: `icon` must be an image rid or null"));
  ImagePixels image = TRY(image_pixels(call.core, call.window.config.label, icon->get<std::uint32_t>()));
  return tray::RgbaImage{image.width, image.height, std::move(image.rgba)};
}

// `menu`: absent or null for none, else one of the calling window's page menus.
std::expected<std::vector<tray::MenuItem>, std::string> menu_arg(OpCall& call) {
  const Json* menu = call.args.raw("menu");
  if (menu == nullptr || menu->is_null()) return std::vector<tray::MenuItem>{};
  if (!menu->is_number_unsigned())
    return std::unexpected(std::string("invalid args: `menu` must be a menu id or null"));
  std::vector<tray::MenuItem> items;
  for (const auto& item : TRY(page_menu_items(call.window.config.label, *menu))) {
    if (item.kind == menu::Item::Kind::Separator) {
      items.push_back(tray::MenuItem{.separator = true});
    } else if (item.kind == menu::Item::Kind::Custom) {
      items.push_back(tray::MenuItem{item.id, item.text, item.enabled, false, item.checked});
    }
    // Standard items act on the window whose menu was used; a tray menu has no window, so
    // they are left out.
  }
  return items;
}

std::string generated_id() {
  static std::uint64_t next = 1;  // main thread only
  std::string id;
  do id = fmt::format("tray-icon-{}", next++);
  while (tray::id_in_use(id));
  return id;
}

OpResult create(OpCall& call) {
  std::optional<std::string> id = TRY(call.args.opt_text("id", MAX_ID_BYTES));
  if (id && id->empty()) return std::unexpected(std::string("invalid args: `id` must not be empty"));
  tray::Options options;
  options.icon_rgba = TRY(icon_arg(call));
  options.menu = TRY(menu_arg(call));
  options.tooltip = TRY(call.args.opt_text("tooltip", MAX_TEXT_BYTES)).value_or("");
  options.title = TRY(call.args.opt_text("title", MAX_TITLE_BYTES)).value_or("");
  options.menu_on_left_click = TRY(call.args.boolean("menuOnLeftClick"));
  std::optional<std::string> temp_dir_path = TRY(call.args.opt_path("tempDirPath"));
  if (own_icons(call).size() >= MAX_ICONS_PER_WINDOW)
    return std::unexpected(fmt::format("too many tray icons (at most {} per window)", MAX_ICONS_PER_WINDOW));
  if (id && tray::id_in_use(*id))
    return std::unexpected(fmt::format("a tray icon with id \"{}\" already exists", shown(*id)));
  options.id = id ? *id : generated_id();
  std::weak_ptr<Core> weak = call.core.self;
  options.on_icon_event = [weak, label = call.window.config.label, id = options.id](
                              AppHandle&, const tray::IconEvent& event) {
    auto core = weak.lock();
    if (!core) return;
    const char* kind = event.kind == tray::IconEvent::Kind::Press     ? "Press"
                       : event.kind == tray::IconEvent::Kind::Release ? "Release"
                                                                      : "DoubleClick";
    AppHandle(core).emit_to(label, ICON_EVENT, Json{{"id", id}, {"kind", kind}, {"button", event.button}});
  };
  const std::string made_id = options.id;
  auto icon = std::make_shared<PageTrayIcon>(TRY(tray::create_bare(call.core.handle(), std::move(options))));

  icon->temp_dir_path = std::move(temp_dir_path);
  const std::uint32_t rid = TRY(add_resource(call.core, call.window.config.label, std::move(icon)));
  return value(Json{{"rid", rid}, {"id", made_id}});
}

OpResult get_by_id(OpCall& call) {
  const std::string id = TRY(call.args.text("id", MAX_ID_BYTES));
  for (const auto& [rid, icon] : own_icons(call))
    if (icon->tray.id() == id) return value(Json(rid));
  return done();
}

OpResult remove_by_id(OpCall& call) {
  const std::string id = TRY(call.args.text("id", MAX_ID_BYTES));
  for (const auto& [rid, icon] : own_icons(call)) {
    if (icon->tray.id() == id) {
      call.core.resources.erase(rid);  // the icon goes with its resource
      break;
    }
  }
  return done();
}

OpResult set_icon(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  TRY(icon->tray.set_icon(TRY(icon_arg(call))));
  return done();
}

OpResult set_icon_as_template(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  icon->as_template = TRY(required_boolean(call.args, "asTemplate"));
  return done();
}

OpResult set_menu(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  TRY(icon->tray.set_menu(TRY(menu_arg(call))));
  return done();
}

OpResult set_show_menu_on_left_click(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  icon->tray.set_menu_on_left_click(TRY(required_boolean(call.args, "onLeft")));
  return done();
}

OpResult set_temp_dir_path(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  icon->temp_dir_path = TRY(call.args.opt_path("path"));
  return done();
}

OpResult set_title(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  icon->tray.set_title(TRY(call.args.opt_text("title", MAX_TITLE_BYTES)).value_or(""));
  return done();
}

OpResult set_tooltip(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  icon->tray.set_tooltip(TRY(call.args.opt_text("tooltip", MAX_TEXT_BYTES)).value_or(""));
  return done();
}

OpResult set_visible(OpCall& call) {
  const auto icon = TRY(own_icon(call));
  icon->tray.set_visible(TRY(required_boolean(call.args, "visible")));
  return done();
}

constexpr Operation OPERATIONS[] = {
    {"tray|new", create},
    {"tray|get_by_id", get_by_id},
    {"tray|remove_by_id", remove_by_id},
    {"tray|set_icon", set_icon},
    {"tray|set_icon_as_template", set_icon_as_template},
    {"tray|set_menu", set_menu},
    {"tray|set_show_menu_on_left_click", set_show_menu_on_left_click},
    {"tray|set_temp_dir_path", set_temp_dir_path},
    {"tray|set_title", set_title},
    {"tray|set_tooltip", set_tooltip},
    {"tray|set_visible", set_visible},
};

}  // namespace
}  // namespace tray_ops

std::span<const Operation> tray_operations() {
  return tray_ops::OPERATIONS;
}

}  // namespace shell::detail
