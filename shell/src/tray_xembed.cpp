// The XEmbed backend: a GtkStatusIcon, which a system-tray manager on the display embeds. The
// icon counts as shown only once it is embedded within the bound.
#include "tray_state.hpp"

namespace shell::tray {

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class XEmbedBackend final : public IconBackend {
 public:
  explicit XEmbedBackend(TrayState* tray) : tray_(tray) {}

  ~XEmbedBackend() override {
    if (timer_) g_source_remove(timer_);
    if (icon_) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
  }

  void start(std::function<void(std::expected<void, std::string>)> done) override {
    done_ = std::move(done);
    icon_ = gtk_status_icon_new();
    if (tray_->icon) gtk_status_icon_set_from_pixbuf(icon_, tray_->icon.get());
    gtk_status_icon_set_name(icon_, tray_->options.id.c_str());
    apply_texts();
    gtk_status_icon_set_visible(icon_, tray_->options.visible);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer data) {
                       static_cast<XEmbedBackend*>(data)->tray_->pop_up_menu(button, time);
                     }),
                     this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(+[](GObject* icon, GParamSpec*, gpointer data) {
                       auto* self = static_cast<XEmbedBackend*>(data);
                       const bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
                       if (!self->finished_) {
                         if (embedded) self->finish({});
                       } else {
                         self->tray_->hosted.store(embedded);  // the manager went or came back
                       }
                     }),
                     this);
    if (gtk_status_icon_is_embedded(icon_)) return finish({});
    timer_ = g_timeout_add(
        HOST_WAIT_MS,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<XEmbedBackend*>(data);
          self->timer_ = 0;
          self->finish(std::unexpected(std::string("no system tray manager embedded the icon")));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void update_item(std::size_t) override {
    // The XEmbed icon's menu is the GTK pop-up menu, which the tray state updates.
  }

  void changed(Change what) override {
    if (icon_ == nullptr) return;
    switch (what) {
      case Change::Icon:
        if (tray_->icon) {
          gtk_status_icon_set_from_pixbuf(icon_, tray_->icon.get());
        } else {
          gtk_status_icon_set_from_pixbuf(icon_, nullptr);
        }
        break;
      case Change::Tooltip:
      case Change::Title:
        apply_texts();
        break;
      case Change::Visibility:
        // An icon that no manager took stays hidden unless it waits for one.
        if (!withdrawn_) gtk_status_icon_set_visible(icon_, tray_->options.visible);
        break;
      case Change::Menu:
        break;  // the pop-up menu is the tray state's
    }
  }

  bool waiting_for_host() const override { return finished_ && !withdrawn_; }

 private:
  void apply_texts() {
    gtk_status_icon_set_tooltip_text(icon_, tray_->options.tooltip.c_str());
    const std::string& title = tray_->options.title.empty() ? tray_->options.tooltip : tray_->options.title;
    gtk_status_icon_set_title(icon_, title.c_str());
  }

  void finish(std::expected<void, std::string> outcome) {
    if (finished_) return;
    finished_ = true;
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    // The program's own icon is hidden when no manager took it; a page's icon waits for one.
    if (!outcome && !tray_->persistent) {
      withdrawn_ = true;
      gtk_status_icon_set_visible(icon_, FALSE);
    }
    auto callback = std::move(done_);
    if (callback) callback(std::move(outcome));
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<XEmbedBackend*>(data);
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
    if (event->button == 1 && self->tray_->options.menu_on_left_click) {
      if (icon_event.kind == IconEvent::Kind::Release) self->tray_->pop_up_menu(event->button, event->time);
      return TRUE;
    }
    detail::guarded("tray icon event", [&] { self->tray_->icon_event(icon_event); });
    return FALSE;
  }

  TrayState* tray_;
  std::function<void(std::expected<void, std::string>)> done_;
  GtkStatusIcon* icon_ = nullptr;
  guint timer_ = 0;
  bool finished_ = false;
  bool withdrawn_ = false;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<IconBackend> make_xembed_backend(TrayState* tray) {
  return std::make_unique<XEmbedBackend>(tray);
}

}  // namespace shell::tray
