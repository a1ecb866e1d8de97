// The tray icons: their descriptions, the choice of backend (StatusNotifierItem first, then
// XEmbed), what their menu and icon events reach, and later changes to them.
#include "shell/tray.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "menu_events.hpp"
#include "shell/internal/image_decode.hpp"
#include "common/try.hpp"
#include "tray_state.hpp"

namespace shell::detail {

// The bytes are held to PNG alone, whatever else decode_image can read. Each refusal is worded to
// complete a sentence, because tray_png puts "the tray icon is" in front of it.
std::expected<sys::Ref<GdkPixbuf>, std::string> decode_png(const std::string& bytes) {
  static constexpr ImageFormat PNG[] = {ImageFormat::png};
  auto pixbuf = decode_image(bytes, PNG);
  if (pixbuf) return std::move(*pixbuf);
  switch (pixbuf.error().kind) {
    case DecodeFailure::Kind::unknown_format:
      return std::unexpected(std::string("not a PNG image"));
    case DecodeFailure::Kind::too_large:
      return std::unexpected(fmt::format("not a PNG image: larger than {} pixels a side or {} pixels in all",
                                         MAX_IMAGE_SIDE, MAX_IMAGE_PIXELS));
    // Both kinds share the message after the switch, which carries the decoder's own reason.
    case DecodeFailure::Kind::failed:
    case DecodeFailure::Kind::given_up:
      break;
  }
  return std::unexpected(fmt::format("not a PNG image: {}", pixbuf.error().reason));
}

}  // namespace shell::detail

namespace shell::tray {

namespace {

// The icons that are up: hosts may call into them at any time until they are removed. Never
// destroyed: a shell that goes at exit removes its pages' icons after static destruction began.
std::vector<std::shared_ptr<TrayState>>& live_trays() {
  static auto* trays = new std::vector<std::shared_ptr<TrayState>>();  // main thread only
  return *trays;
}

std::expected<sys::Ref<GdkPixbuf>, std::string> tray_png(const std::string& bytes) {
  auto icon = detail::decode_png(bytes);
  if (!icon) return std::unexpected(fmt::format("the tray icon is {}", icon.error()));
  return icon;
}

// Takes four bytes a pixel in rows without padding, so a 2×3 image must bring exactly 24 bytes. An
// image with a side above MAX_ICON_SIDE is scaled down in proportion.
std::expected<sys::Ref<GdkPixbuf>, std::string> from_rgba(const RgbaImage& image) {
  // The signs are tested first because two negative sides could pass the size test: -2 and -3
  // converted to std::size_t still multiply to 6.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
    return std::unexpected(
        fmt::format("the tray icon's pixels do not match its size {}×{}", image.width, image.height));
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's image.
  const auto bytes = sys::adopt(g_bytes_new(image.rgba.data(), image.rgba.size()));
  sys::Ref<GdkPixbuf> pixbuf = sys::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
  if (!pixbuf) return std::unexpected(std::string("the tray icon's pixels cannot be read"));
  const int side = std::max(image.width, image.height);
  if (side <= MAX_ICON_SIDE) return pixbuf;
  // Multiplying before dividing keeps the proportion in integer arithmetic. The floor of 1 is for
  // thin images: were the limit 100, a 400×2 image would come to 100×0 and is made 100×1.
  const int width = std::max(1, image.width * MAX_ICON_SIDE / side);
  const int height = std::max(1, image.height * MAX_ICON_SIDE / side);
  return sys::adopt(gdk_pixbuf_scale_simple(pixbuf.get(), width, height, GDK_INTERP_BILINEAR));
}

// Ids must be present and unique because set_item and the choice events name an item by id alone;
// separators go without. With ids "a", "b", "a" the third insert fails and "a" is reported.
std::expected<void, std::string> check_menu(const std::vector<MenuItem>& menu) {
  std::set<std::string> ids;
  for (const auto& item : menu) {
    if (item.separator) continue;
    if (item.id.empty()) return std::unexpected(std::string("a tray menu item has no id"));
    if (!ids.insert(item.id).second)
      return std::unexpected(fmt::format("duplicate tray menu item id \"{}\"", item.id));
  }
  return {};
}

// Expects a menu that passed check_menu. The live list keeps the state alive when the caller drops
// its Tray, which matters because the backends get only a plain pointer to it.
std::expected<Tray, std::string> start(const AppHandle& app, Options options, sys::Ref<GdkPixbuf> icon) {
  auto state = std::make_shared<TrayState>();
  state->core = detail::core_of(app);
  state->options = std::move(options);
  state->icon = std::move(icon);
  live_trays().push_back(state);

  // The XEmbed icon is offered once the StatusNotifierItem's first look has ended without a
  // host (backend_changed), so a panel that is both never shows it twice.
  state->xembed = make_xembed_backend(state.get());
  state->xembed->offer(false);
  state->xembed->start();
  state->sni = make_status_notifier_backend(state.get());
  state->sni->start();
  // The timer holds the state weakly: removing an icon lets it go at once.
  state->ready_timer.reset(g_timeout_add_full(
      G_PRIORITY_DEFAULT, HOST_WAIT_MS,
      +[](gpointer data) -> gboolean {
        if (auto state = static_cast<std::weak_ptr<TrayState>*>(data)->lock()) {
          // Returning G_SOURCE_REMOVE ends this source, so its id is given up first; report_ready
          // would otherwise reset a timer that is already ending.
          state->ready_timer.release();
          if (!state->ready_reported && !state->removed) {
            // The wait ended without a host, so the owner gets the reasons. The icon stays up, and
            // a host that comes later is told through on_host_change.
            std::string why = state->sni->why_not();
            if (!state->xembed->shown()) why += "; " + state->xembed->why_not();
            state->report_ready(std::unexpected(why));
          }
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<TrayState>(state),
      +[](gpointer data) { delete static_cast<std::weak_ptr<TrayState>*>(data); }));
  return Tray(state);
}

}  // namespace

// The popup's "activate" handlers hold a plain pointer to this state, so the widget must go with
// it.
TrayState::~TrayState() {
  ready_timer.reset();
  drop_popup();
}

// Clears the stale mark with the pointer, so the next pop_up_menu builds afresh from options.menu.
void TrayState::drop_popup() {
  if (popup) gtk_widget_destroy(popup);
  popup = nullptr;
  popup_stale = false;
}

// The tray's own handler runs before the general dispatch. The core is held weakly: once it has
// gone, a choice has no effect.
void TrayState::menu_chosen(const std::string& id) {
  auto app_core = core.lock();
  if (!app_core) return;
  AppHandle app = app_core->handle();
  if (options.on_menu_event) detail::guarded("tray menu event", [&] { options.on_menu_event(app, id); });
  detail::dispatch_menu_event(*app_core, id);
}

void TrayState::icon_event(const IconEvent& event) {
  auto app_core = core.lock();
  if (!app_core) return;
  AppHandle app = app_core->handle();
  if (options.on_icon_event) detail::guarded("tray icon event", [&] { options.on_icon_event(app, event); });
}

// Works out which backend shows the icon, the StatusNotifierItem being preferred, and reports it:
// the first success through on_ready, later changes through on_host_change. Calls that come while
// start is still making the backends, or after removal, return at once.
void TrayState::backend_changed() {
  if (removed || !sni || !xembed) return;
  // A host that takes the item later makes this false again, which withdraws the XEmbed offer.
  xembed->offer(sni->settled() && !sni->shown());
  std::expected<Backend, std::string> now = std::unexpected(sni->why_not());
  if (sni->shown()) {
    now = Backend::StatusNotifier;
  } else if (xembed->shown()) {
    now = Backend::XEmbed;
  } else if (sni->settled()) {
    now = std::unexpected(fmt::format("{}; {}", sni->why_not(), xembed->why_not()));
  }
  hosted.store(now.has_value());
  const std::optional<Backend> was = shown_by;
  shown_by = now ? std::optional<Backend>(*now) : std::nullopt;
  // Until the first report a failure is held back, since a host may still come; the timer set in
  // start turns it into an answer.
  if (!ready_reported) {
    if (now) report_ready(now);
    return;
  }
  // Only a change of backend is told. When no host shows the icon and just the reason differs,
  // both values are empty and the owner hears nothing.
  if (was == shown_by) return;
  auto app_core = core.lock();
  if (!app_core || !options.on_host_change) return;
  AppHandle app = app_core->handle();
  detail::guarded("tray host change", [&] { options.on_host_change(app, now); });
}

// Reports once, for a host or for the timer, whichever is first. The flag is set before the
// owner's handler runs, so a change made from inside it cannot report again.
void TrayState::report_ready(std::expected<Backend, std::string> outcome) {
  if (ready_reported) return;
  ready_reported = true;
  ready_timer.reset();
  hosted.store(outcome.has_value());
  auto app_core = core.lock();
  if (!app_core || !options.on_ready) return;
  AppHandle app = app_core->handle();
  detail::guarded("tray ready", [&] { options.on_ready(app, outcome); });
}

// The widget is built at first use and kept between pop-ups, until a changed menu or a chosen
// check item calls for a new one.
void TrayState::pop_up_menu(guint button, guint32 time) {
  if (popup_stale) drop_popup();
  if (popup == nullptr) {
    popup = gtk_menu_new();
    for (const auto& item : options.menu) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), gtk_separator_menu_item_new());
        continue;
      }
      // An absent `checked` gives a plain item; false gives an empty check box and true a ticked
      // one.
      GtkWidget* widget = item.checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                       : gtk_menu_item_new_with_label(item.text.c_str());
      // Setting the tick emits "activate" when it flips the item, so it comes before the handler
      // is connected. In the other order, building the menu would count as a choice.
      if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
      gtk_widget_set_sensitive(widget, item.enabled);
      // The widget owns a copy of the id, because options.menu may be replaced while this popup is
      // still on screen.
      g_object_set_data_full(G_OBJECT(widget), "shell-tray-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
                         auto* tray = static_cast<TrayState*>(data);
                         const auto* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "shell-tray-id"));
                         // GTK flips a check item as it is chosen; the state is the owner's to set.
                         if (GTK_IS_CHECK_MENU_ITEM(widget)) tray->popup_stale = true;
                         detail::guarded("tray menu", [&] { tray->menu_chosen(id ? id : ""); });
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), widget);
    }
    gtk_widget_show_all(popup);
  }
  // A tray from create_bare, or one given an empty list by set_menu, has nothing to pop up.
  if (options.menu.empty()) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(popup), nullptr, nullptr, nullptr, nullptr, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Callers store the new value first; the backends are told only which part changed and read the
// rest from the state.
void TrayState::changed(Change what) {
  if (removed) return;
  if (what == Change::Menu && popup) {
    // A menu on screen shows the old items until it closes; the next pop-up has the new ones.
    if (gtk_widget_get_visible(popup)) {
      popup_stale = true;
    } else {
      drop_popup();
    }
  }
  if (sni) sni->changed(what);
  if (xembed) xembed->changed(what);
}

Tray::Tray(std::shared_ptr<TrayState> state) : state_(std::move(state)) {}

// Posts the change to the main thread with copies of its arguments. An unknown id changes nothing.
void Tray::set_item(const std::string& id, const std::string& text, bool enabled) const {
  auto state = state_;
  auto core = state->core.lock();
  if (!core) return;
  core->handle().run_on_main([state, id, text, enabled] {
    if (state->removed) return;
    for (std::size_t i = 0; i < state->options.menu.size(); ++i) {
      MenuItem& item = state->options.menu[i];
      if (item.separator || item.id != id) continue;
      item.text = text;
      item.enabled = enabled;
      if (state->sni) state->sni->update_item(i);
      if (state->xembed) state->xembed->update_item(i);
      // A stale popup is left alone: it may hold the items of an earlier menu, and it is rebuilt
      // before it is shown again.
      if (state->popup && !state->popup_stale) {
        g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(state->popup));
        // The popup has one child for each menu entry, separators included, so the menu index is
        // also the child index.
        if (GList* at = g_list_nth(children, static_cast<guint>(i))) {
          gtk_menu_item_set_label(GTK_MENU_ITEM(at->data), text.c_str());
          gtk_widget_set_sensitive(GTK_WIDGET(at->data), enabled);
        }
      }
    }
  });
}

bool Tray::hosted() const {
  return state_->hosted.load();
}

const std::string& Tray::id() const {
  return state_->options.id;
}

// The pixels are checked before anything is replaced, so a refused image leaves the old icon in
// place. No image clears the icon.
std::expected<void, std::string> Tray::set_icon(std::optional<RgbaImage> image) const {
  sys::Ref<GdkPixbuf> icon;
  if (image) icon = TRY(from_rgba(*image));
  state_->icon = std::move(icon);
  state_->changed(Change::Icon);
  return {};
}

void Tray::set_tooltip(std::string tooltip) const {
  state_->options.tooltip = std::move(tooltip);
  state_->changed(Change::Tooltip);
}

void Tray::set_title(std::string title) const {
  state_->options.title = std::move(title);
  state_->changed(Change::Title);
}

// Setting the same value again sends nothing to the backends.
void Tray::set_visible(bool visible) const {
  if (state_->options.visible == visible) return;
  state_->options.visible = visible;
  state_->changed(Change::Visibility);
}

// A refused menu leaves the current one untouched.
std::expected<void, std::string> Tray::set_menu(std::vector<MenuItem> menu) const {
  if (auto checked = check_menu(menu); !checked) return checked;
  state_->options.menu = std::move(menu);
  state_->changed(Change::Menu);
  return {};
}

// No backend is told: the flag is read when a click arrives.
void Tray::set_menu_on_left_click(bool on) const {
  state_->options.menu_on_left_click = on;
}

// Takes the icon down while other handles may still exist; a second call does nothing.
void Tray::remove() const {
  auto state = state_;  // the live list may hold the last other reference
  if (state->removed) return;
  // Set before the teardown, so that backend_changed and changed return early if anything below
  // calls them.
  state->removed = true;
  state->ready_timer.reset();
  // The backends go while the state still exists, since they point back to it.
  state->sni.reset();
  state->xembed.reset();
  state->hosted.store(false);
  if (state->popup && gtk_widget_get_visible(state->popup)) gtk_menu_popdown(GTK_MENU(state->popup));
  state->drop_popup();
  std::erase(live_trays(), state);
}

bool id_in_use(const std::string& id) {
  return std::any_of(live_trays().begin(), live_trays().end(),
                     [&](const auto& state) { return !state->removed && state->options.id == id; });
}

// Counts an icon only when it is set visible and a host has it; an icon still waiting for a host
// does not count.
bool any_shown() {
  return std::any_of(live_trays().begin(), live_trays().end(), [](const auto& state) {
    return !state->removed && state->options.visible && state->hosted.load();
  });
}

// Needs a menu and an icon. Raw pixels win over PNG bytes when both are given.
std::expected<Tray, std::string> create(const AppHandle& app, Options options) {
  if (options.menu.empty()) return std::unexpected(std::string("a tray menu needs at least one item"));
  TRY(check_menu(options.menu));
  auto icon = TRY(options.icon_rgba ? from_rgba(*options.icon_rgba) : tray_png(options.icon_png));
  return start(app, std::move(options), std::move(icon));
}

// As create, but the menu may be empty and the icon absent; icon bytes that are given must still
// decode.
std::expected<Tray, std::string> create_bare(const AppHandle& app, Options options) {
  TRY(check_menu(options.menu));
  sys::Ref<GdkPixbuf> icon;
  if (options.icon_rgba) {
    icon = TRY(from_rgba(*options.icon_rgba));
  } else if (!options.icon_png.empty()) {
    icon = TRY(tray_png(options.icon_png));
  }

  return start(app, std::move(options), std::move(icon));
}

}  // namespace shell::tray
