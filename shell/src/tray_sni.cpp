// The StatusNotifierItem backend: an item on the session bus (served by the shared item object,
// tray_sni_item.hpp), its menu exported at a path of its own (tray_sni_menu.hpp), and its
// registration with the watcher: with each watcher that appears on the bus (a panel that starts
// late registers it at its start, one that restarts at each start), after which a host of that
// watcher shows it. Every D-Bus call is asynchronous with a bound, so a stalled watcher never
// holds the main thread.
#include <unistd.h>

#include <fmt/format.h>

#include "shell/dbus_call.hpp"
#include "tray_sni_item.hpp"
#include "tray_sni_menu.hpp"
#include "tray_state.hpp"

namespace shell::tray {

namespace {

// This string serves as both the bus name and the interface name in the calls below.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";

// A weak reference to an item for GLib callbacks that may still be queued after it went.
template <class T>
gpointer weak_data(const std::shared_ptr<T>& self) {
  // Puts the weak pointer on the heap, where GLib can carry it as plain data. Each registration
  // needs one of its own, with drop_weak_data as its destroy notify, because each frees what it
  // was given.
  return new std::weak_ptr<T>(self);
}
template <class T>
void drop_weak_data(gpointer data) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
// Gives an empty pointer once the item has gone. A non-empty result also keeps the item alive
// until the callback returns.
template <class T>
std::shared_ptr<T> lock_weak_data(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Control runs from start through the bus, the watcher watch, the export, the owned name and the
// registration to the question whether a host exists; set_shown takes each outcome to the tray
// state. Asynchronous calls carry a plain pointer and rely on the cancellable, while name and
// signal callbacks, which have none, carry weak data.
class StatusNotifierBackend final : public IconBackend,
                                    public sni::Item,
                                    public std::enable_shared_from_this<StatusNotifierBackend> {
 public:
  explicit StatusNotifierBackend(TrayState* tray) : tray_(tray), menu_(tray) {}
  ~StatusNotifierBackend() override { withdraw(); }

  void start() override {
    g_bus_get(
        G_BUS_TYPE_SESSION, cancellable_.get(),
        +[](GObject*, GAsyncResult* result, gpointer data) {
          g_autoptr(GError) error = nullptr;
          auto bus = sys::adopt(g_bus_get_finish(result, &error));
          if (bus == nullptr) {
            // A cancelled answer can arrive after the backend was destroyed, so `data` is not
            // touched until cancellation is ruled out.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
              static_cast<StatusNotifierBackend*>(data)->settle(
                  fmt::format("no session bus: {}", error ? error->message : "no session bus"));
            return;
          }
          auto* self = static_cast<StatusNotifierBackend*>(data);
          self->bus_ = std::move(bus);
          self->watch_watcher();
        },
        this);
  }

  void update_item(std::size_t index) override { menu_.update(index); }

  void changed(Change what) override {
    // Before the export there is no item to speak for. A host that comes later reads the current
    // values through the properties.
    if (!exported_) return;
    switch (what) {
      case Change::Icon:
        emit("NewIcon", nullptr);
        break;
      case Change::Tooltip:
        emit("NewToolTip", nullptr);
        emit("NewTitle", nullptr);  // the title follows the tooltip while it has none of its own
        break;
      case Change::Title:
        emit("NewTitle", nullptr);
        break;
      case Change::Visibility:
        emit("NewStatus", g_variant_new("(s)", status()));
        break;
      case Change::Menu:
        // The menu is rebuilt at the same path, so the item's Menu property stays true.
        menu_.build(menu_path_);
        break;
    }
  }

  bool shown() const override { return shown_; }
  std::string why_not() const override { return why_not_; }
  bool settled() const override { return settled_; }

  // A call to this item on the shared object (methods and properties).
  void on_call(const std::string& interface, const std::string& method, GVariant* params,
               GDBusMethodInvocation* invocation) override {
    if (interface == PROPERTIES_INTERFACE) {
      if (method == "Get") {
        const gchar* iface = nullptr;
        const gchar* name = nullptr;
        g_variant_get(params, "(&s&s)", &iface, &name);
        // An unknown interface and an unknown property both end as null, and so in the same error.
        // A value found is floating and is taken over by the reply.
        GVariant* value = g_strcmp0(iface, sni::ITEM_INTERFACE) == 0 ? property(name) : nullptr;
        if (value == nullptr) {
          return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                       "No such property %s", name ? name : "");
        }
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      }
      if (method == "GetAll") {
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
        const gchar* iface = nullptr;
        g_variant_get(params, "(&s)", &iface);
        // Another interface gets an empty dictionary, not an error.
        if (g_strcmp0(iface, sni::ITEM_INTERFACE) == 0)
          for (const char* name : sni::PROPERTY_NAMES)
            g_variant_builder_add(&all, "{sv}", name, property(name));
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
      }
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY,
                                                   "The item's properties are read-only");
    }
    // The answer goes out before the work, so the host does not wait for a menu or for the owner's
    // handler. A method that no branch below names gets the same empty answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    detail::guarded("tray item call", [&] {
      if (method == "Activate") {
        if (tray_->options.menu_on_left_click) {
          // The call brings no event time that is used here, so the menu pops up with
          // GDK_CURRENT_TIME. The button number stands for the click the host received: 1 here, 3
          // for ContextMenu.
          tray_->pop_up_menu(1, GDK_CURRENT_TIME);
        } else {
          tray_->icon_event({IconEvent::Kind::Release, 1});
        }
      } else if (method == "SecondaryActivate") {
        tray_->icon_event({IconEvent::Kind::Release, 2});
      } else if (method == "ContextMenu") {
        tray_->pop_up_menu(3, GDK_CURRENT_TIME);
      }
    });
  }

 private:
  // Whether a host shows the item now, and why not; tells the tray state of a change.
  void set_shown(bool shown, std::string why_not = {}) {
    // The first outcome is passed on even when it is "not shown", which is also the starting
    // value: the tray state waits for it before it offers XEmbed. After that only a change is
    // passed on, so a second failure just replaces the reason.
    const bool was_settled = settled_;
    settled_ = true;
    if (!shown) why_not_ = std::move(why_not);
    if (shown == shown_ && was_settled) return;
    shown_ = shown;
    // This stays the last step, here and in the callers: the owner's handler may remove the icon,
    // and this object with it.
    tray_->backend_changed();
  }
  void settle(std::string why_not) { set_shown(false, std::move(why_not)); }

  // Leaves the bus: nothing of the item stays visible to hosts, and none of its callbacks runs.
  void withdraw() {
    // Cancelling comes first, so that answers still on their way come back as cancelled and leave
    // `this` alone.
    g_cancellable_cancel(cancellable_.get());
    unsubscribe_hosts();
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    watcher_watch_ = 0;
    // The shared object holds plain pointers to this item in both containers, so both entries must
    // go before the item does.
    if (exported_) {
      auto& object = sni::ItemObject::get();
      object.by_name.erase(name_);
      std::erase(object.order, this);
      exported_ = false;
    }
    if (name_id_) g_bus_unown_name(name_id_);
    name_id_ = 0;
    menu_.drop();
  }

  void unsubscribe_hosts() {
    for (guint* signal : {&host_registered_, &host_unregistered_}) {
      // An id of 0 means no subscription, as when the bus never came or no watcher ever appeared.
      if (*signal && bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), *signal);
      *signal = 0;
    }
  }

  const char* status() const { return tray_->options.visible ? "Active" : "Passive"; }

  // With no destination the signal goes to every subscriber. A floating `params` is consumed by
  // the call, and null stands for no arguments.
  void emit(const char* signal, GVariant* params) {
    // A connection that closed is not an error: no host is listening either.
    g_autoptr(GError) error = nullptr;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, sni::ITEM_PATH, sni::ITEM_INTERFACE, signal, params,
                                  &error);
  }

  // Gives a floating value for the caller to consume, or null for a name it does not know. GetAll
  // adds each result without a null test, so a name added to sni::PROPERTY_NAMES needs a branch
  // here too.
  GVariant* property(const std::string& name) const {
    const Options& options = tray_->options;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options.id.c_str());
    if (name == "Title")
      return g_variant_new_string((options.title.empty() ? options.tooltip : options.title).c_str());
    if (name == "Status") return g_variant_new_string(status());
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return sni::icon_pixmaps(tray_->icon.get());
    if (name == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      // The tooltip text fills the title field; the icon name, the pixmap list and the longer text
      // stay empty.
      return g_variant_new("(sa(iiay)ss)", "", &empty, options.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(options.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(menu_path_.c_str());
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName")
      return g_variant_new_string("");  // the pixmap is the icon
    return nullptr;
  }

  // Runs when a watcher appears and the item is not yet exported. If the shared object cannot be
  // registered, exported_ stays false and the next watcher to appear brings another try.
  void export_item() {
    if (auto registered = sni::ItemObject::get().ensure_registered(bus_.get()); !registered)
      return settle(registered.error());
    static int serial = 0;  // main thread only
    ++serial;
    // The serial keeps the icons of one process apart and ties an item to its menu: in process
    // 4321 the first gets org.kde.StatusNotifierItem-4321-1 and /MenuBar/1.
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), serial);
    menu_path_ = fmt::format("/MenuBar/{}", serial);
    auto& object = sni::ItemObject::get();
    // The item and its menu are in place before the name is requested, because calls to the name
    // can arrive as soon as it is owned.
    object.by_name.emplace(name_, this);
    object.order.push_back(this);
    exported_ = true;
    menu_.build(menu_path_);
    // Without queueing, a name that is already taken is refused at once through the second
    // callback, which settles the item and so clears the way for XEmbed.
    name_id_ = g_bus_own_name_on_connection(
        bus_.get(), name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto self = lock_weak_data<StatusNotifierBackend>(data);
          if (!self) return;
          self->name_owned_ = true;
          // The watcher may have left while the name was being acquired. In that case the next one
          // to appear registers the item, as the name is owned by then.
          if (self->watcher_present_) self->register_item();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto self = lock_weak_data<StatusNotifierBackend>(data);
          if (!self) return;
          self->name_owned_ = false;
          self->settle("the item's bus name was refused");
        },
        weak_data(shared_from_this()), drop_weak_data<StatusNotifierBackend>);
  }

  // `this` is safe in the answers: the cancellable is cancelled when the backend goes, and a
  // cancelled answer touches nothing.
  void register_item() {
    dbus::call(bus_.get(),
               {.destination = WATCHER_NAME,
                .path = WATCHER_PATH,
                .interface = WATCHER_NAME,
                .method = "RegisterStatusNotifierItem",
                .parameters = g_variant_new("(s)", name_.c_str()),
                .timeout = DBUS_CALL_TIMEOUT},
               cancellable_.get(), [this](const dbus::Reply& reply) {
                 // An accepted registration does not yet mean that the icon is seen: a watcher can
                 // run without a host, so that is asked next.
                 if (reply) return ask_for_host();
                 if (!reply.error().cancelled)
                   settle(fmt::format("the watcher refused the item: {}", reply.error().message));
               });
  }

  // Whether the watcher knows a host: asked after each registration and each change of hosts.
  void ask_for_host() {
    dbus::call(bus_.get(),
               {.destination = WATCHER_NAME,
                .path = WATCHER_PATH,
                .interface = PROPERTIES_INTERFACE,
                .method = "Get",
                .parameters = g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"),
                .reply_type = G_VARIANT_TYPE("(v)"),
                .timeout = DBUS_CALL_TIMEOUT},
               cancellable_.get(), [this](const dbus::Reply& reply) {
                 // This test comes before any use of a member, since a cancelled answer may
                 // outlive the backend.
                 if (!reply && reply.error().cancelled) return;
                 bool hosted = false;
                 if (reply) {
                   g_autoptr(GVariant) value = nullptr;
                   g_variant_get(reply->get(), "(v)", &value);
                   // Any other failure, a timeout included, and a value that is not a boolean
                   // count as no host.
                   hosted = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                            g_variant_get_boolean(value);
                 }
                 // The watcher may have left while the question was pending. The item was settled
                 // then, and a late "yes" must not mark it as shown again.
                 if (!watcher_present_) return;
                 set_shown(hosted, "no tray host took the StatusNotifierItem");
               });
  }

  void subscribe_hosts() {
    // The subscriptions match the watcher's name, not one process, so they stay in force when a
    // watcher restarts and are made once.
    if (host_registered_) return;
    const auto on_hosts = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant*, gpointer data) {
      auto self = lock_weak_data<StatusNotifierBackend>(data);
      // The signal only prompts the question, because one host leaving does not mean that none is
      // left: with two hosts the answer stays true and set_shown reports nothing. Before the name
      // is owned there is no need to ask, as the registration asks anyway.
      if (self && self->watcher_present_ && self->name_owned_) self->ask_for_host();
    };
    host_registered_ = g_dbus_connection_signal_subscribe(
        bus_.get(), WATCHER_NAME, WATCHER_NAME, "StatusNotifierHostRegistered", WATCHER_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_hosts, weak_data(shared_from_this()),
        drop_weak_data<StatusNotifierBackend>);
    host_unregistered_ = g_dbus_connection_signal_subscribe(
        bus_.get(), WATCHER_NAME, WATCHER_NAME, "StatusNotifierHostUnregistered", WATCHER_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_hosts, weak_data(shared_from_this()),
        drop_weak_data<StatusNotifierBackend>);
  }

  // Registers with each watcher that appears (one there now included); a watcher that leaves
  // takes its hosts with it.
  void watch_watcher() {
    // GLib calls one of the two callbacks for the present state as well. With no watcher at the
    // start, the second settles the item, and XEmbed can be offered without waiting for the timer.
    watcher_watch_ = g_bus_watch_name_on_connection(
        bus_.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto self = lock_weak_data<StatusNotifierBackend>(data);
          if (!self) return;
          self->watcher_present_ = true;
          // Subscribing before the registration means that a host which appears in between is not
          // missed.
          self->subscribe_hosts();
          // Three cases: an item not yet exported is exported, and registers once its name is
          // owned; one that owns its name registers now; one still waiting for its name is left to
          // the name callback.
          if (!self->exported_) {
            self->export_item();
          } else if (self->name_owned_) {
            self->register_item();
          }
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto self = lock_weak_data<StatusNotifierBackend>(data);
          if (!self) return;
          // The export and the name are kept, so a watcher that returns needs only a new
          // registration.
          self->watcher_present_ = false;
          self->settle("no StatusNotifierWatcher on the session bus");
        },
        weak_data(shared_from_this()), drop_weak_data<StatusNotifierBackend>);
  }

  // Not owned: the tray state owns this backend and drops it in Tray::remove while the state is
  // still there.
  TrayState* tray_;
  sys::Ref<GCancellable> cancellable_ = sys::adopt(g_cancellable_new());
  sys::Ref<GDBusConnection> bus_;
  std::string name_;
  std::string menu_path_;
  // True exactly while both containers of the shared object point here.
  bool exported_ = false;  // served by the shared item object under `name_`
  guint name_id_ = 0;
  guint host_registered_ = 0;
  guint host_unregistered_ = 0;
  guint watcher_watch_ = 0;
  ExportedMenu menu_;
  bool watcher_present_ = false;
  bool name_owned_ = false;
  bool shown_ = false;
  // Set by the first outcome and never cleared, so it tells "no host" from "not known yet".
  bool settled_ = false;
  // This reason stands until a first outcome replaces it, and is what the owner hears if the wait
  // runs out before then.
  std::string why_not_ = "no StatusNotifierWatcher on the session bus";
};

}  // namespace

std::unique_ptr<IconBackend> make_status_notifier_backend(TrayState* tray) {
  // Owned through a shared pointer so that bus-name callbacks can hold it weakly.
  struct Holder final : IconBackend {
    std::shared_ptr<StatusNotifierBackend> item;
    void start() override { item->start(); }
    void update_item(std::size_t index) override { item->update_item(index); }
    void changed(Change what) override { item->changed(what); }
    bool shown() const override { return item->shown(); }
    std::string why_not() const override { return item->why_not(); }
    bool settled() const override { return item->settled(); }
  };
  auto holder = std::make_unique<Holder>();
  // shared_from_this works only on an object that a shared pointer already owns, so the item is
  // made this way before start can run. The holder has the one lasting reference; dropping it
  // takes the item off the bus.
  holder->item = std::make_shared<StatusNotifierBackend>(tray);
  return holder;
}

}  // namespace shell::tray
