// Notifications in the real program, shown by a real notification server (dunst) on a session
// bus of the test's own; the test plays the local web server on 127.0.0.1:3415 in its own
// network namespace, and reads what reached the server from dunst's history.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../gui/launch.hpp"
#include "mock_bus.hpp"
#include "remote.hpp"
#include "x11_windows.hpp"

namespace {

using namespace gui_test;
using namespace native_test;

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* DUNST = "org.dunstproject.cmd0";

struct Shown {
  std::string summary;
  std::string body;
};

// dunst on `bus` with its markup setting ("full": it lists body-markup; "no": it does not);
// waits until it serves notifications.
GPid start_dunst(PrivateSessionBus& bus, const fs::path& dir, const std::string& markup) {
  const fs::path config = dir / ("dunstrc-" + markup);
  std::ofstream(config) << "[global]\nmarkup = " << markup << "\n";
  const GPid pid = bus.start({"dunst", "-config", config.string()}, "");
  EXPECT_TRUE(private_session_bus::wait_for([&] { return bus.has_owner(NOTIFICATIONS); }, 20s));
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
    if (id && summary && body)
      out[static_cast<guint32>(g_variant_get_int32(id))] = {g_variant_get_string(summary, nullptr),
                                                            g_variant_get_string(body, nullptr)};
  }
  return out;
}

// A click on the newest notification shown (dunst's default action).
bool click(const std::string& bus) {
  g_autoptr(GVariant) reply =
      bus_call(bus, NOTIFICATIONS, NOTIFICATIONS_PATH, DUNST, "NotificationAction", g_variant_new("(u)", 0u));
  return reply != nullptr;
}

TEST(Notifications, AClickShowsTheHiddenMainWindowAndHandsThePagesExactlyTheirData) {
  RemoteServer remote;
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  PrivateSessionBus bus({});
  const fs::path dir = make_private_dir("tovrane-notify-dunst");
  GPid daemon = start_dunst(bus, dir, "full");
  Launch app(make_private_dir("tovrane-notify-home"), make_private_dir("tovrane-notify-run"),
             {std::string("--test-main-url=") + REMOTE_URL}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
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
  ASSERT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Tovrane$").size() == 1; }, 20s));
  // Start-up may still show the window once more (after its placement or the page's load):
  // hidden again until it stays hidden.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto shown = visible_windows(app.pid(), "^Tovrane$");
        for (const auto& id : shown) xdotool({"windowunmap", "--sync", id});
        return shown.empty();
      },
      20s));
  ASSERT_TRUE(click(bus.address()));
  auto clicked = remote.wait_event("notification-clicked", [](const json&) { return true; });
  ASSERT_TRUE(clicked) << app.out() << app.err();
  EXPECT_EQ(clicked->dump(), R"({"chatId":"c1","k":"v"})");
  EXPECT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Tovrane$").size() == 1; }, 10s));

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
  ASSERT_TRUE(private_session_bus::wait_for([&] { return !bus.has_owner(NOTIFICATIONS); }, 10s));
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
  ASSERT_TRUE(private_session_bus::wait_for([&] { return !bus.has_owner(NOTIFICATIONS); }, 10s));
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
