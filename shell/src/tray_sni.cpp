// The StatusNotifierItem backend: the item object on the session bus, its menu exported with
// libdbusmenu, registration with the watcher, and the bounded wait for a host. Every D-Bus
// call is asynchronous with a bound, so a stalled watcher never holds the main thread.
#include <unistd.h>

#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <fmt/format.h>

#include "tray_state.hpp"

namespace shell::tray {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ID_KEY = "shell-tray-index";

constexpr const char* ITEM_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The icon as ARGB32 in network byte order, as the item's IconPixmap carries it.
GVariant* icon_pixmaps(GdkPixbuf* icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (icon != nullptr) {
    Ref<GdkPixbuf> rgba = adopt(gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0));
    const int width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    std::string argb;
    argb.reserve(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + std::size_t(y) * stride + std::size_t(x) * 4;
        argb.push_back(char(p[3]));
        argb.push_back(char(p[0]));
        argb.push_back(char(p[1]));
        argb.push_back(char(p[2]));
      }
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

}  // namespace

struct StatusNotifierBackend::Impl {
  TrayState* tray = nullptr;
  std::function<void(std::expected<void, std::string>)> done;
  Ref<GCancellable> cancellable = adopt(g_cancellable_new());
  Ref<GDBusConnection> bus;
  Ref<GDBusNodeInfo> node;
  std::string name;
  guint object_id = 0;
  guint name_id = 0;
  guint host_signal = 0;
  guint watcher_watch = 0;
  guint timer = 0;
  Ref<DbusmenuServer> server;
  Ref<DbusmenuMenuitem> root;
  std::vector<DbusmenuMenuitem*> items;  // owned by root
  bool finished = false;

  void finish(std::expected<void, std::string> outcome) {
    if (finished) return;
    finished = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    if (host_signal && bus) g_dbus_connection_signal_unsubscribe(bus.get(), host_signal);
    host_signal = 0;
    if (!outcome) withdraw();
    auto callback = std::move(done);
    if (callback) callback(std::move(outcome));
  }

  // Leaves the bus: nothing of a failed item stays visible to hosts.
  void withdraw() {
    g_cancellable_cancel(cancellable.get());
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    watcher_watch = 0;
    if (object_id && bus) g_dbus_connection_unregister_object(bus.get(), object_id);
    object_id = 0;
    if (name_id) g_bus_unown_name(name_id);
    name_id = 0;
    server.reset();
  }

  void fail(const std::string& reason) { finish(std::unexpected(reason)); }

  void build_menu() {
    root = adopt(dbusmenu_menuitem_new());
    for (std::size_t i = 0; i < tray->options.menu.size(); ++i) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      g_object_set_data(G_OBJECT(item), ID_KEY, GUINT_TO_POINTER(i + 1));
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         const auto index = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), ID_KEY));
                         if (index == 0 || index > self->tray->options.menu.size()) return;
                         const std::string id = self->tray->options.menu[index - 1].id;
                         detail::guarded("tray menu", [&] { self->tray->menu_chosen(id); });
                       }),
                       this);
      dbusmenu_menuitem_child_append(root.get(), item);
      g_object_unref(item);
      items.push_back(item);
      update(i);
    }
    server = adopt(dbusmenu_server_new(MENU_PATH));
    dbusmenu_server_set_root(server.get(), root.get());
  }

  void update(std::size_t index) {
    if (index >= items.size()) return;
    const MenuItem& item = tray->options.menu[index];
    dbusmenu_menuitem_property_set(items[index], DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(items[index], DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    detail::guarded("tray item call", [&] {
      if (name == "Activate") {
        if (self->tray->options.menu_on_left_click) {
          self->tray->pop_up_menu(1, GDK_CURRENT_TIME);
        } else {
          self->tray->icon_event({IconEvent::Kind::Release, 1});
        }
      } else if (name == "SecondaryActivate") {
        self->tray->icon_event({IconEvent::Kind::Release, 2});
      } else if (name == "ContextMenu") {
        self->tray->pop_up_menu(3, GDK_CURRENT_TIME);
      }
      (void)params;
    });
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const Options& options = self->tray->options;
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options.id.c_str());
    if (name == "Title") return g_variant_new_string(options.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return icon_pixmaps(self->tray->icon.get());
    if (name == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &empty, options.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(options.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
    return g_variant_new_string("");  // the icon names: the pixmap is the icon
  }

  void export_item() {
    GError* error = nullptr;
    node = adopt(g_dbus_node_info_new_for_xml(ITEM_XML, &error));
    if (!node) {
      std::string reason = error ? error->message : "bad interface";
      g_clear_error(&error);
      return fail(reason);
    }
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    object_id = g_dbus_connection_register_object(bus.get(), ITEM_PATH, node->interfaces[0], &vtable, this, nullptr,
                                                  &error);
    if (object_id == 0) {
      std::string reason = error ? error->message : "cannot export the item";
      g_clear_error(&error);
      return fail(reason);
    }
    build_menu();
    static int serial = 0;
    name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++serial);
    name_id = g_bus_own_name_on_connection(
        bus.get(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->register_item(); },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->tray->hosted.store(false);
          self->fail("the item's bus name was refused");
        },
        this, nullptr);
  }

  void register_item() {
    g_dbus_connection_call(
        bus.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, DBUS_CALL_MS,
        cancellable.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            std::string reason = error ? error->message : "no reply";
            g_clear_error(&error);
            if (!cancelled) static_cast<Impl*>(data)->fail(fmt::format("the watcher refused the item: {}", reason));
            return;
          }
          g_variant_unref(reply);
          static_cast<Impl*>(data)->await_host();
        },
        this);
  }

  // A host may already be there, or may register within the bound.
  void await_host() {
    host_signal = g_dbus_connection_signal_subscribe(
        bus.get(), WATCHER_NAME, WATCHER_NAME, "StatusNotifierHostRegistered", WATCHER_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<Impl*>(data)->finish({});
        },
        this, nullptr);
    timer = g_timeout_add(HOST_WAIT_MS, +[](gpointer data) -> gboolean {
      auto* self = static_cast<Impl*>(data);
      self->timer = 0;
      self->fail("no tray host took the StatusNotifierItem");
      return G_SOURCE_REMOVE;
    }, this);
    g_dbus_connection_call(
        bus.get(), WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, DBUS_CALL_MS, cancellable.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply == nullptr) return;  // the signal or the bound decides
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          const bool hosted = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          if (value) g_variant_unref(value);
          g_variant_unref(reply);
          if (hosted) static_cast<Impl*>(data)->finish({});
        },
        this);
  }

  // A watcher that leaves takes its hosts with it: the icon is no longer shown.
  void watch_watcher() {
    watcher_watch = g_bus_watch_name_on_connection(
        bus.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          if (self->finished) self->tray->hosted.store(false);
        },
        this, nullptr);
  }

  void start() {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(),
              +[](GObject*, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                GError* error = nullptr;
                GDBusConnection* bus = g_bus_get_finish(result, &error);
                if (bus == nullptr) {
                  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                  std::string reason = error ? error->message : "no session bus";
                  g_clear_error(&error);
                  if (!cancelled) self->fail(fmt::format("no session bus: {}", reason));
                  return;
                }
                self->bus = adopt(bus);
                self->check_watcher();
              },
              this);
  }

  void check_watcher() {
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, DBUS_CALL_MS,
        cancellable.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            std::string reason = error ? error->message : "no reply";
            g_clear_error(&error);
            if (!cancelled) self->fail(fmt::format("the session bus did not answer: {}", reason));
            return;
          }
          gboolean present = FALSE;
          g_variant_get(reply, "(b)", &present);
          g_variant_unref(reply);
          if (!present) return self->fail("no StatusNotifierWatcher on the session bus");
          self->watch_watcher();
          self->export_item();
        },
        this);
  }
};

StatusNotifierBackend::StatusNotifierBackend(TrayState* tray) : tray_(tray) {}

StatusNotifierBackend::~StatusNotifierBackend() {
  if (impl_) impl_->withdraw();
}

void StatusNotifierBackend::start(std::function<void(std::expected<void, std::string>)> done) {
  impl_ = std::make_unique<Impl>();
  impl_->tray = tray_;
  impl_->done = std::move(done);
  impl_->start();
}

void StatusNotifierBackend::update_item(std::size_t index) {
  if (impl_ && impl_->server) impl_->update(index);
}

}  // namespace shell::tray
