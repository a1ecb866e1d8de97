// Notifications in the real program, shown by a real notification server (dunst) on a session
// bus of the test's own; the test plays the local web server on 127.0.0.1:3415 in its own
// network namespace, and reads what reached the server from dunst's history, and what the
// program asked of it from a monitor on that bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "mock_bus.hpp"
#include "remote.hpp"
#include "support/program_run.hpp"
#include "x11_windows.hpp"

namespace {

using namespace test_support;
using namespace native_test;

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* DUNST = "org.dunstproject.cmd0";

struct Shown {
  std::string summary;
  std::string body;
  std::string icon_path;  // the icon file dunst found ("": it shows none)
};

// dunst on `bus` with its markup setting ("full": it lists body-markup; "no": it does not);
// waits until it serves notifications.
GPid start_dunst(PrivateSessionBus& bus, const fs::path& dir, const std::string& markup) {
  const fs::path config = dir / ("dunstrc-" + markup);
  std::ofstream(config) << "[global]\nmarkup = " << markup << "\n";
  const GPid pid = bus.start({"dunst", "-config", config.string()}, "");
  EXPECT_TRUE(test_support::wait_until([&] { return bus.has_owner(NOTIFICATIONS); }));
  return pid;
}

// The summary and body of every notification dunst was given, by id, exactly as they arrived
// (closing what is still shown moves it to the history).
std::map<guint32, Shown> shown(const std::string& bus) {
  std::map<guint32, Shown> out;
  g_autoptr(GVariant) closed =
      bus_call(bus, NOTIFICATIONS, NOTIFICATIONS_PATH, DUNST, "NotificationCloseAll", nullptr);
  g_autoptr(GVariant) reply =
      bus_call(bus, NOTIFICATIONS, NOTIFICATIONS_PATH, DUNST, "NotificationListHistory", nullptr);
  if (reply == nullptr) return out;
  g_autoptr(GVariantIter) entries = nullptr;
  g_variant_get(reply, "(aa{sv})", &entries);
  GVariant* entry = nullptr;
  while ((entry = g_variant_iter_next_value(entries)) != nullptr) {
    g_autoptr(GVariant) owned = entry;
    g_autoptr(GVariant) id = g_variant_lookup_value(entry, "id", G_VARIANT_TYPE_INT32);
    g_autoptr(GVariant) summary = g_variant_lookup_value(entry, "summary", G_VARIANT_TYPE_STRING);
    g_autoptr(GVariant) body = g_variant_lookup_value(entry, "body", G_VARIANT_TYPE_STRING);
    g_autoptr(GVariant) icon = g_variant_lookup_value(entry, "icon_path", G_VARIANT_TYPE_STRING);
    if (id && summary && body)
      out[static_cast<guint32>(g_variant_get_int32(id))] = {g_variant_get_string(summary, nullptr),
                                                            g_variant_get_string(body, nullptr),
                                                            icon ? g_variant_get_string(icon, nullptr) : ""};
  }
  return out;
}

// A click on the newest notification shown (dunst's default action).
bool click(const std::string& bus) {
  g_autoptr(GVariant) reply =
      bus_call(bus, NOTIFICATIONS, NOTIFICATIONS_PATH, DUNST, "NotificationAction", g_variant_new("(u)", 0u));
  return reply != nullptr;
}

// The Notify calls on a bus as a monitor connection sees them (what dbus-monitor shows): the
// app icon and the hints of each, in order.
class NotifyMonitor {
 public:
  struct Call {
    std::string app_icon;
    std::string desktop_entry;  // the "desktop-entry" hint; "-" when absent
  };

  explicit NotifyMonitor(const std::string& address) {
    g_autoptr(GError) error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      ADD_FAILURE() << "no monitor connection: " << error->message;
      return;
    }
    g_dbus_connection_add_filter(bus_, on_message, this, nullptr);
    const char* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                           nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (reply == nullptr) ADD_FAILURE() << "not a monitor: " << error->message;
  }
  ~NotifyMonitor() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  NotifyMonitor(const NotifyMonitor&) = delete;
  NotifyMonitor& operator=(const NotifyMonitor&) = delete;

  std::vector<Call> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  // On GDBus's thread. The calls seen are taken out of GDBus's hands: a monitor that answered
  // one would be cut off by the bus.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    auto* self = static_cast<NotifyMonitor*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
      const gchar* icon = nullptr;
      g_autoptr(GVariant) hints = g_variant_get_child_value(body, 6);
      g_variant_get_child(body, 2, "&s", &icon);
      const gchar* entry = nullptr;
      Call call{icon, "-"};
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
      std::lock_guard guard(self->lock_);
      self->calls_.push_back(std::move(call));
    }
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  std::mutex lock_;
  std::vector<Call> calls_;
};

// The server shows the notification as the app's: with the app's icon, and the desktop entry
// through which it finds the app's name and icon. Run from the build tree, the icon goes as the
// staged icon file, which dunst (looking for names only in its own folders) shows, also where
// the user's icon theme has an icon of the name.
TEST(Notifications, ANotificationCarriesTheAppIconAndItsDesktopEntry) {
  const std::string icon_file =
      (binary_dir() / "share/icons/hicolor/scalable/apps/com.tovrane.app.svg").string();
  ASSERT_TRUE(fs::is_regular_file(icon_file)) << "the build tree stages the icon";
  struct Case {
    std::string name;
    bool in_theme;  // the user's icon folder holds the icon
    std::string app_icon;
    std::string shown_icon;
  };
  for (const Case& c : std::vector<Case>{
           {"an icon the theme does not know", false, icon_file, icon_file},
           {"an icon the theme knows", true, icon_file, icon_file},
       }) {
    SCOPED_TRACE(c.name);
    RemoteServer remote;
    ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
    PrivateSessionBus bus({});
    const TempDir dir_folder("tovrane-notify-dunst");
    const fs::path dir = dir_folder.path();
    const GPid daemon = start_dunst(bus, dir, "full");
    NotifyMonitor monitor(bus.address());
    const auto prepare_home = [&](const fs::path& home) {
      if (!c.in_theme) return;
      const fs::path apps = home / ".local/share/icons/hicolor/scalable/apps";
      fs::create_directories(apps);
      fs::copy_file(icon_file, apps / "com.tovrane.app.svg");
    };
    ProgramRun app({.args = {std::string("--test-main-url=") + REMOTE_URL},
                    .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                    .prepare_home = prepare_home,
                    .own_group = true});
    ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();

    for (const auto& data : {json(nullptr), json({{"chatId", "c1"}})}) {
      // Told apart, or dunst would stack them as duplicates.
      json args = {{"title", "t"}, {"body", data.dump()}, {"requestPermission", true}};
      if (!data.is_null()) args["data"] = data;
      ASSERT_EQ(*remote.call("send_notification", args), json({{"resolved", nullptr}}));
    }
    ASSERT_TRUE(wait_until([&] { return monitor.calls().size() == 2; })) << monitor.calls().size();
    for (const auto& call : monitor.calls()) {
      EXPECT_EQ(call.app_icon, c.app_icon);
      EXPECT_EQ(call.desktop_entry, "com.tovrane.app");
    }
    const auto arrived = shown(bus.address());
    EXPECT_EQ(arrived.size(), 2u) << "dunst showed both";
    for (const auto& [id, notification] : arrived) EXPECT_EQ(notification.icon_path, c.shown_icon) << id;
    bus.stop(daemon);
  }
}

TEST(Notifications, AClickShowsTheHiddenMainWindowAndHandsThePagesExactlyTheirData) {
  RemoteServer remote;
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  PrivateSessionBus bus({});
  const TempDir dir_folder("tovrane-notify-dunst");
  const fs::path dir = dir_folder.path();
  GPid daemon = start_dunst(bus, dir, "full");
  ProgramRun app({.args = {std::string("--test-main-url=") + REMOTE_URL},
                  .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                  .own_group = true});
  ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();

  // The summary goes as given (plain text to every server); the body is markup to a server that
  // lists body-markup, so it is escaped to show as written.
  auto sent = remote.call("send_notification", {{"title", "R&D <weekly> sync"},
                                                {"body", "<b>x</b> & y"},
                                                {"requestPermission", true},
                                                {"data", {{"chatId", "c1"}, {"k", "v"}}}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, json({{"resolved", nullptr}}));

  // The main window is hidden (closed to the tray); the click brings it back. A loaded machine
  // may map the window only after the page has answered.
  ASSERT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Tovrane$").size() == 1; }));
  // Start-up may still show the window once more (after its placement or the page's load):
  // hidden again until it stays hidden.
  ASSERT_TRUE(wait_until([&] {
    const auto shown = visible_windows(app.pid(), "^Tovrane$");
    for (const auto& id : shown) xdotool({"windowunmap", "--sync", id});
    return shown.empty();
  }));
  ASSERT_TRUE(click(bus.address()));
  auto clicked = remote.wait_event("notification-clicked", [](const json&) { return true; });
  ASSERT_TRUE(clicked) << app.out() << app.err();
  EXPECT_EQ(clicked->dump(), R"({"chatId":"c1","k":"v"})");
  EXPECT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Tovrane$").size() == 1; }));

  // Without data (and whatever requestPermission says) a click hands over an empty object.
  remote.clear_events();
  (void)shown(bus.address());  // the first one off the screen: the click finds the new one
  ASSERT_EQ(*remote.call("send_notification", {{"title", "t"}, {"body", "b"}, {"requestPermission", false}}),
            json({{"resolved", nullptr}}));
  ASSERT_TRUE(click(bus.address()));
  clicked = remote.wait_event("notification-clicked", [](const json&) { return true; });
  ASSERT_TRUE(clicked);
  EXPECT_EQ(*clicked, json::object());

  // A value that is not a text never reaches the server.
  auto refused =
      remote.call("send_notification",
                  {{"title", "t"}, {"body", "b"}, {"requestPermission", true}, {"data", {{"n", 1}}}});
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->contains("rejected")) << refused->dump();
  auto arrived = shown(bus.address());
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived.begin()->second.summary, "R&D <weekly> sync");
  EXPECT_EQ(arrived.begin()->second.body, "&lt;b&gt;x&lt;/b&gt; &amp; y");
  EXPECT_EQ(std::next(arrived.begin())->second.summary, "t");

  // A server without body markup shows the body as plain text: it goes as given.
  bus.stop(daemon);
  ASSERT_TRUE(test_support::wait_until([&] { return !bus.has_owner(NOTIFICATIONS); }));
  daemon = start_dunst(bus, dir, "no");
  ASSERT_EQ(
      *remote.call("send_notification",
                   {{"title", "R&D <weekly> sync"}, {"body", "<b>x</b> & y"}, {"requestPermission", true}}),
      json({{"resolved", nullptr}}));
  arrived = shown(bus.address());
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived.begin()->second.summary, "R&D <weekly> sync");
  EXPECT_EQ(arrived.begin()->second.body, "<b>x</b> & y");

  // No server: the rejection carries the bus's error.
  bus.stop(daemon);
  ASSERT_TRUE(test_support::wait_until([&] { return !bus.has_owner(NOTIFICATIONS); }));
  auto unserved =
      remote.call("send_notification", {{"title", "t"}, {"body", "b"}, {"requestPermission", true}});
  ASSERT_TRUE(unserved);
  ASSERT_TRUE(unserved->contains("rejected")) << unserved->dump();
  EXPECT_NE((*unserved)["rejected"].get<std::string>().find("org.freedesktop.DBus.Error.ServiceUnknown"),
            std::string::npos)
      << unserved->dump();
  fs::remove_all(dir);
}

}  // namespace
