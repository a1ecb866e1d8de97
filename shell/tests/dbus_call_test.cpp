// The D-Bus call helper against a bus daemon of the test's own: answers, errors as values with
// the texts callers show, the overall bound of a call nobody answers, and cancellation.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "shell/dbus_call.hpp"

namespace {

using namespace std::chrono_literals;

class DbusCall : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // the session bus of this process from now on
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  static shell::dbus::Call name_has_owner(GVariant* parameters) {
    return {.destination = "org.freedesktop.DBus",
            .path = "/org/freedesktop/DBus",
            .interface = "org.freedesktop.DBus",
            .method = "NameHasOwner",
            .parameters = parameters,
            .flags = G_DBUS_CALL_FLAGS_NONE};
  }

  // Runs the default main context until `done` holds an answer.
  static shell::dbus::Reply wait_for(std::optional<shell::dbus::Reply>& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return std::move(*done);
  }

  static inline GTestDBus* bus_ = nullptr;
};

TEST_F(DbusCall, WithinGivesTheReply) {
  auto reply =
      shell::dbus::call_session_within(name_has_owner(g_variant_new("(s)", "org.freedesktop.DBus")), 10s);
  ASSERT_TRUE(reply) << reply.error();
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  EXPECT_TRUE(owned);
}

TEST_F(DbusCall, WithinNamesTheMethodThatFailed) {
  auto reply = shell::dbus::call_session_within(name_has_owner(g_variant_new("(i)", 7)), 10s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("NameHasOwner: ", 0), 0u) << reply.error();
}

// A method whose caller is never answered: the call ends at the bound, with the bound's text.
TEST_F(DbusCall, WithinEndsAtItsBound) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(
      "<node><interface name='test.Silent'><method name='Wait'/></interface></node>", &error);
  ASSERT_NE(node, nullptr) << error->message;
  // Registered on this thread's default context, which is not run while the call waits on its
  // own: the method call is received but not taken up until the call has ended.
  static GDBusMethodInvocation* held = nullptr;
  static const GDBusInterfaceVTable vtable{
      .method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) { held = invocation; }};
  const guint id = g_dbus_connection_register_object(bus, "/test/Silent", node->interfaces[0], &vtable,
                                                     nullptr, nullptr, &error);
  ASSERT_NE(id, 0u) << error->message;

  auto reply = shell::dbus::call_session_within({.destination = g_dbus_connection_get_unique_name(bus),
                                                 .path = "/test/Silent",
                                                 .interface = "test.Silent",
                                                 .method = "Wait"},
                                                300ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the session bus did not answer within 300 ms");
  while (held == nullptr) g_main_context_iteration(nullptr, TRUE);
  g_dbus_method_invocation_return_value(held, nullptr);  // takes the invocation over
  g_dbus_connection_unregister_object(bus, id);
}

TEST_F(DbusCall, AnswersOnTheCallersContext) {
  std::optional<shell::dbus::Reply> done;
  shell::dbus::call_session(name_has_owner(g_variant_new("(s)", "org.freedesktop.DBus")), nullptr,
                            [&done](shell::dbus::Reply reply) { done = std::move(reply); });
  const auto reply = wait_for(done);
  ASSERT_TRUE(reply) << reply.error().message;
}

TEST_F(DbusCall, CancelledCallSaysSo) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  std::optional<shell::dbus::Reply> done;
  int answers = 0;
  shell::dbus::call(bus, name_has_owner(g_variant_new("(s)", "org.freedesktop.DBus")), cancellable,
                    [&](shell::dbus::Reply reply) {
                      ++answers;
                      done = std::move(reply);
                    });
  g_cancellable_cancel(cancellable);
  const auto reply = wait_for(done);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().cancelled);
  EXPECT_FALSE(reply.error().no_bus);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(answers, 1);
}

}  // namespace
