// Notifications in the real program, shown through python3-dbusmock's notification daemon on
// a session bus of the test's own; the test plays the local web server on 127.0.0.1:3415 in
// its own network namespace.
#include <gtest/gtest.h>

#include "../gui/launch.hpp"
#include "mock_bus.hpp"
#include "remote.hpp"
#include "x11_windows.hpp"

namespace {

using namespace gui_test;
using namespace native_test;

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

struct NotifyCall {
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
};

// The Notify calls the daemon received, in order.
std::vector<NotifyCall> notify_calls(const std::string& bus) {
  std::vector<NotifyCall> calls;
  g_autoptr(GVariant) reply =
      bus_call(bus, NOTIFICATIONS, NOTIFICATIONS_PATH, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  if (reply == nullptr) return calls;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(a(tsav))", &iter);
  guint64 when = 0;
  const gchar* method = nullptr;
  GVariantIter* args = nullptr;
  while (g_variant_iter_next(iter, "(t&sav)", &when, &method, &args)) {
    std::vector<GVariant*> values;
    GVariant* value = nullptr;
    while (g_variant_iter_next(args, "v", &value)) values.push_back(value);
    if (std::string(method) == "Notify" && values.size() == 8) {
      NotifyCall call{g_variant_get_string(values[3], nullptr), g_variant_get_string(values[4], nullptr), {}};
      g_autofree const gchar** actions = g_variant_get_strv(values[5], nullptr);
      for (const gchar** a = actions; a && *a; ++a) call.actions.emplace_back(*a);
      calls.push_back(std::move(call));
    }
    for (GVariant* v : values) g_variant_unref(v);
    g_variant_iter_free(args);
  }
  return calls;
}

bool invoke_action(const std::string& bus, guint32 id) {
  GVariant* args[] = {g_variant_new_variant(g_variant_new_uint32(id)),
                      g_variant_new_variant(g_variant_new_string("default"))};
  return emit_mock_signal(bus, NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "ActionInvoked", "us",
                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, args, 2));
}

TEST(Notifications, AClickShowsTheHiddenMainWindowAndHandsThePagesExactlyTheirData) {
  RemoteServer remote;
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  PrivateSessionBus bus({});
  const GPid daemon = start_mock(bus, "notification_daemon", NOTIFICATIONS, false);
  Launch app(make_private_dir("tovrane-notify-home"), make_private_dir("tovrane-notify-run"),
             {std::string("--test-main-url=") + REMOTE_URL}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();

  auto sent = remote.call("send_notification", {{"title", "Task <done>"},
                                                {"body", "<b>x</b>"},
                                                {"requestPermission", true},
                                                {"data", {{"chatId", "c1"}, {"k", "v"}}}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, json({{"resolved", nullptr}}));
  auto calls = notify_calls(bus.address());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Task &lt;done&gt;");
  EXPECT_EQ(calls[0].body, "&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(calls[0].actions, std::vector<std::string>({"default", "Open"}));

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
  ASSERT_TRUE(invoke_action(bus.address(), 1));
  auto clicked = remote.wait_event("notification-clicked", [](const json&) { return true; });
  ASSERT_TRUE(clicked) << app.out() << app.err();
  EXPECT_EQ(clicked->dump(), R"({"chatId":"c1","k":"v"})");
  EXPECT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Tovrane$").size() == 1; }, 10s));

  // Without data (and whatever requestPermission says) a click hands over an empty object.
  remote.clear_events();
  ASSERT_EQ(*remote.call("send_notification", {{"title", "t"}, {"body", "b"}, {"requestPermission", false}}),
            json({{"resolved", nullptr}}));
  ASSERT_TRUE(invoke_action(bus.address(), 2));
  clicked = remote.wait_event("notification-clicked", [](const json&) { return true; });
  ASSERT_TRUE(clicked);
  EXPECT_EQ(*clicked, json::object());

  // A value that is not a text never reaches the server.
  auto refused =
      remote.call("send_notification",
                  {{"title", "t"}, {"body", "b"}, {"requestPermission", true}, {"data", {{"n", 1}}}});
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->contains("rejected")) << refused->dump();
  EXPECT_EQ(notify_calls(bus.address()).size(), 2u);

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
}

}  // namespace
