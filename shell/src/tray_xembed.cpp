// The XEmbed backend: a GtkStatusIcon, which a system-tray manager on the display embeds. The
// icon waits for a manager for as long as it is offered: one that starts later, or comes back
// after it went, embeds it.
//
// The GtkStatusIcon exists only while the icon is offered and visible; it is made anew rather
// than shown again after a hide. Showing the icon's window again (which
// gtk_status_icon_set_visible and gtk_status_icon_set_name do) while a frame of it is pending
// makes GDK thaw updates it never froze and print a critical warning.
//
// A tray manager that ends (or crashes) takes the icon's window with it. GTK, told of that,
// tears the icon down and writes to the window that is gone; X answers with an error that GDK
// treats as fatal. So that news is taken out of GTK's hands: the icon is let go inside an X
// error trap and made anew, to wait for the next manager.
#include <gdk/gdkx.h>

#include "tray_state.hpp"

namespace shell::tray {

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class XEmbedBackend final : public IconBackend {
 public:
  explicit XEmbedBackend(TrayState* tray) : tray_(tray) {}

  ~XEmbedBackend() override { drop_icon(); }

  void start() override {
    started_ = true;
    apply_visibility();
  }

  void update_item(std::size_t) override {
    // The XEmbed icon's menu is the GTK pop-up menu, which the tray state updates.
  }

  void changed(Change what) override {
    if (what == Change::Visibility) return apply_visibility();
    if (icon_ == nullptr) return;
    switch (what) {
      case Change::Icon:
        gtk_status_icon_set_from_pixbuf(icon_.get(), tray_->icon ? tray_->icon.get() : nullptr);
        break;
      case Change::Tooltip:
      case Change::Title:
        apply_texts();
        break;
      case Change::Visibility:
      case Change::Menu:
        break;  // the pop-up menu is the tray state's
    }
  }

  bool shown() const override { return icon_ != nullptr && gtk_status_icon_is_embedded(icon_.get()); }
  std::string why_not() const override { return "no system tray manager embedded the icon"; }
  bool settled() const override { return true; }

  void offer(bool on) override {
    if (offered_ == on) return;
    offered_ = on;
    apply_visibility();
  }

 private:
  void apply_texts() {
    gtk_status_icon_set_tooltip_text(icon_.get(), tray_->options.tooltip.c_str());
    const std::string& title = tray_->options.title.empty() ? tray_->options.tooltip : tray_->options.title;
    gtk_status_icon_set_title(icon_.get(), title.c_str());
  }

  void apply_visibility() {
    const bool wanted = started_ && offered_ && tray_->options.visible;
    if (wanted && icon_ == nullptr) {
      make_icon();
    } else if (!wanted && icon_ != nullptr) {
      drop_icon();
      tray_->backend_changed();
    }
  }

  void make_icon() {
    // No gtk_status_icon_set_name either (see above): the icon's window keeps the program's
    // class, which is what trays show for it anyway.
    icon_ = sys::adopt(gtk_status_icon_new());
    if (tray_->icon) gtk_status_icon_set_from_pixbuf(icon_.get(), tray_->icon.get());
    apply_texts();
    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_.get(), "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer data) {
                       static_cast<XEmbedBackend*>(data)->tray_->pop_up_menu(button, time);
                     }),
                     this);
    g_signal_connect(icon_.get(), "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       static_cast<XEmbedBackend*>(data)->tray_->backend_changed();
                     }),
                     this);
    window_id_ = gtk_status_icon_get_x11_window_id(icon_.get());
    gdk_window_add_filter(nullptr, on_x_event, this);
  }

  void drop_icon() {
    if (icon_ == nullptr) return;
    gdk_window_remove_filter(nullptr, on_x_event, this);
    replace_source_.reset();
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    GdkDisplay* display = gdk_display_get_default();
    // The icon's window may be gone already (see above): what GTK writes to it is let pass.
    gdk_x11_display_error_trap_push(display);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    icon_.reset();
    gdk_x11_display_error_trap_pop_ignored(display);
    window_id_ = 0;
  }

  // Before GDK: the icon's window destroyed with its tray manager.
  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<XEmbedBackend*>(data);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != DestroyNotify || self->icon_ == nullptr || self->window_id_ == 0 ||
        event->xdestroywindow.window != self->window_id_)
      return GDK_FILTER_CONTINUE;
    if (!self->replace_source_)
      self->replace_source_.reset(g_idle_add(
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<XEmbedBackend*>(data);
            self->replace_source_.release();
            self->drop_icon();
            self->apply_visibility();
            self->tray_->backend_changed();
            return G_SOURCE_REMOVE;
          },
          self));
    return GDK_FILTER_REMOVE;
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
  sys::Ref<GtkStatusIcon> icon_;
  guint32 window_id_ = 0;  // the icon's X window
  sys::SourceId replace_source_;
  bool started_ = false;
  bool offered_ = true;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<IconBackend> make_xembed_backend(TrayState* tray) {
  return std::make_unique<XEmbedBackend>(tray);
}

}  // namespace shell::tray
