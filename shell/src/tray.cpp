// The tray icon: its description, the choice of backend (StatusNotifierItem first, then
// XEmbed) and what its menu and icon events reach.
#include "shell/tray.hpp"

#include <set>

#include <fmt/format.h>

#include "menu_events.hpp"
#include "tray_state.hpp"

namespace shell::tray {

namespace {

// Trays are kept for the life of the program, as hosts may call into them at any time.
std::vector<std::shared_ptr<TrayState>>& live_trays() {
  static std::vector<std::shared_ptr<TrayState>> trays;  // main thread only
  return trays;
}

std::expected<Ref<GdkPixbuf>, std::string> decode_png(const std::string& bytes) {
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::unexpected(std::string("no PNG loader"));
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string reason = error ? error->message : "unreadable";
    g_clear_error(&error);
    return std::unexpected(fmt::format("the tray icon is not a PNG image: {}", reason));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return std::unexpected(std::string("the tray icon is not a PNG image"));
  return retain(pixbuf);
}

void start_xembed(const std::shared_ptr<TrayState>& state, std::string sni_reason) {
  state->xembed = std::make_unique<XEmbedBackend>(state.get());
  state->xembed->start([state, sni_reason](std::expected<void, std::string> outcome) {
    if (outcome) {
      state->report_ready(Backend::XEmbed);
    } else {
      state->report_ready(std::unexpected(fmt::format("{}; {}", sni_reason, outcome.error())));
    }
  });
}

}  // namespace

TrayState::~TrayState() {
  if (popup) gtk_widget_destroy(popup);
}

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

void TrayState::report_ready(std::expected<Backend, std::string> outcome) {
  if (ready_reported) return;
  ready_reported = true;
  hosted.store(outcome.has_value());
  auto app_core = core.lock();
  if (!app_core || !options.on_ready) return;
  AppHandle app = app_core->handle();
  detail::guarded("tray ready", [&] { options.on_ready(app, outcome); });
}

void TrayState::pop_up_menu(guint button, guint32 time) {
  if (popup == nullptr) {
    popup = gtk_menu_new();
    for (const auto& item : options.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data_full(G_OBJECT(widget), "shell-tray-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
                         auto* tray = static_cast<TrayState*>(data);
                         const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "shell-tray-id"));
                         detail::guarded("tray menu", [&] { tray->menu_chosen(id ? id : ""); });
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), widget);
    }
    gtk_widget_show_all(popup);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(popup), nullptr, nullptr, nullptr, nullptr, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

Tray::Tray(std::shared_ptr<TrayState> state) : state_(std::move(state)) {}

void Tray::set_item(const std::string& id, const std::string& text, bool enabled) const {
  auto state = state_;
  auto core = state->core.lock();
  if (!core) return;
  core->handle().run_on_main([state, id, text, enabled] {
    for (std::size_t i = 0; i < state->options.menu.size(); ++i) {
      MenuItem& item = state->options.menu[i];
      if (item.id != id) continue;
      item.text = text;
      item.enabled = enabled;
      if (state->sni) state->sni->update_item(i);
      if (state->xembed) state->xembed->update_item(i);
      if (state->popup) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(state->popup));
        if (GList* at = g_list_nth(children, static_cast<guint>(i))) {
          gtk_menu_item_set_label(GTK_MENU_ITEM(at->data), text.c_str());
          gtk_widget_set_sensitive(GTK_WIDGET(at->data), enabled);
        }
        g_list_free(children);
      }
    }
  });
}

bool Tray::hosted() const {
  return state_->hosted.load();
}

std::expected<Tray, std::string> create(const AppHandle& app, Options options) {
  if (options.menu.empty()) return std::unexpected(std::string("a tray menu needs at least one item"));
  std::set<std::string> ids;
  for (const auto& item : options.menu) {
    if (item.id.empty()) return std::unexpected(std::string("a tray menu item has no id"));
    if (!ids.insert(item.id).second) return std::unexpected(fmt::format("duplicate tray menu item id \"{}\"", item.id));
  }
  auto icon = decode_png(options.icon_png);
  if (!icon) return std::unexpected(icon.error());
  auto state = std::make_shared<TrayState>();
  state->core = detail::core_of(app);
  state->options = std::move(options);
  state->icon = std::move(*icon);
  live_trays().push_back(state);

  state->sni = std::make_unique<StatusNotifierBackend>(state.get());
  state->sni->start([state](std::expected<void, std::string> outcome) {
    if (outcome) {
      state->report_ready(Backend::StatusNotifier);
    } else {
      start_xembed(state, outcome.error());
    }
  });
  return Tray(state);
}

}  // namespace shell::tray
