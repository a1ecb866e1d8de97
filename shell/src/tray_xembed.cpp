// The XEmbed backend: a GtkStatusIcon, which a system-tray manager on the display embeds. The
// icon counts as shown only once it is embedded within the bound.
#include "tray_state.hpp"

namespace shell::tray {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct XEmbedBackend::Impl {
  TrayState* tray = nullptr;
  std::function<void(std::expected<void, std::string>)> done;
  GtkStatusIcon* icon = nullptr;
  guint timer = 0;
  bool finished = false;

  void finish(std::expected<void, std::string> outcome) {
    if (finished) return;
    finished = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    if (!outcome) gtk_status_icon_set_visible(icon, FALSE);
    auto callback = std::move(done);
    if (callback) callback(std::move(outcome));
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    IconEvent icon_event;
    icon_event.button = int(event->button);
    if (event->type == GDK_2BUTTON_PRESS) {
      icon_event.kind = IconEvent::Kind::DoubleClick;
    } else if (event->type == GDK_BUTTON_RELEASE) {
      icon_event.kind = IconEvent::Kind::Release;
    } else if (event->type == GDK_BUTTON_PRESS) {
      icon_event.kind = IconEvent::Kind::Press;
    } else {
      return FALSE;
    }
    // A left click opens the menu only when asked to; the right button always does.
    if (event->button == 1 && self->tray->options.menu_on_left_click) {
      if (icon_event.kind == IconEvent::Kind::Release) self->tray->pop_up_menu(event->button, event->time);
      return TRUE;
    }
    detail::guarded("tray icon event", [&] { self->tray->icon_event(icon_event); });
    return FALSE;
  }
};

XEmbedBackend::XEmbedBackend(TrayState* tray) : tray_(tray) {}

XEmbedBackend::~XEmbedBackend() {
  if (impl_ && impl_->icon) {
    gtk_status_icon_set_visible(impl_->icon, FALSE);
    g_object_unref(impl_->icon);
  }
}

void XEmbedBackend::start(std::function<void(std::expected<void, std::string>)> done) {
  impl_ = std::make_unique<Impl>();
  Impl* impl = impl_.get();
  impl->tray = tray_;
  impl->done = std::move(done);
  impl->icon = gtk_status_icon_new_from_pixbuf(tray_->icon.get());
  gtk_status_icon_set_name(impl->icon, tray_->options.id.c_str());
  gtk_status_icon_set_tooltip_text(impl->icon, tray_->options.tooltip.c_str());
  g_signal_connect(impl->icon, "button-press-event", G_CALLBACK(Impl::on_button), impl);
  g_signal_connect(impl->icon, "button-release-event", G_CALLBACK(Impl::on_button), impl);
  g_signal_connect(impl->icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer data) {
                     static_cast<Impl*>(data)->tray->pop_up_menu(button, time);
                   }),
                   impl);
  g_signal_connect(impl->icon, "notify::embedded", G_CALLBACK(+[](GObject* icon, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     const bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
                     if (!self->finished) {
                       if (embedded) self->finish({});
                     } else {
                       self->tray->hosted.store(embedded);  // the manager went or came back
                     }
                   }),
                   impl);
  if (gtk_status_icon_is_embedded(impl->icon)) return impl->finish({});
  impl->timer = g_timeout_add(HOST_WAIT_MS, +[](gpointer data) -> gboolean {
    auto* self = static_cast<Impl*>(data);
    self->timer = 0;
    self->finish(std::unexpected(std::string("no system tray manager embedded the icon")));
    return G_SOURCE_REMOVE;
  }, impl);
}

void XEmbedBackend::update_item(std::size_t) {
  // The XEmbed icon's menu is the GTK pop-up menu, which the tray state updates.
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace shell::tray
