// A D-Bus bus of the test's own on a socket file, with python3-dbusmock services on it (the
// logind template plays the system bus's login manager, the notification_daemon template the
// session's notification server), and calls into them. Stops what it started.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "../commands/private_session_bus.hpp"

namespace native_test {

using private_session_bus::PrivateSessionBus;
using namespace std::chrono_literals;

// A gdbus-style call on the bus at `address`; the reply, or null (and a test failure note in
// `error`) when the call failed.
inline GVariant* bus_call(const std::string& address, const char* name, const char* path,
                          const char* interface, const char* method, GVariant* parameters,
                          std::string* error = nullptr) {
  g_autoptr(GError) failure = nullptr;
  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (connection == nullptr) {
    if (error) *error = failure->message;
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (reply == nullptr && error) *error = failure->message;
  return reply;
}

// A dbusmock template started on `bus` ("--system" makes it use DBUS_SYSTEM_BUS_ADDRESS, which is
// set to the same bus); waits until it owns `name`.
inline GPid start_mock(PrivateSessionBus& bus, const std::string& template_name, const char* name,
                       bool system) {
  std::vector<std::string> args = {"/usr/bin/env",     "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                   "/usr/bin/python3", "-m",
                                   "dbusmock",         "--template",
                                   template_name};
  if (system) args.push_back("--system");
  GPid pid = bus.start(args, "");
  EXPECT_TRUE(test_support::wait_until([&] { return bus.has_owner(name); })) << template_name;
  return pid;
}

// logind's inhibitors as (what, mode) pairs.
inline std::vector<std::pair<std::string, std::string>> inhibitors(const std::string& address) {
  std::vector<std::pair<std::string, std::string>> found;
  g_autoptr(GVariant) reply = bus_call(address, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
  if (reply == nullptr) return found;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(a(ssssuu))", &iter);
  const gchar *what, *who, *why, *mode;
  guint32 uid, pid;
  while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    found.emplace_back(what, mode);
  return found;
}

inline std::size_t count_inhibitors(const std::string& address, const std::string& what,
                                    const std::string& mode) {
  std::size_t n = 0;
  for (const auto& [w, m] : inhibitors(address))
    if (w == what && m == mode) ++n;
  return n;
}

// Emits a signal from the mock object at `path` (dbusmock's EmitSignal).
inline bool emit_mock_signal(const std::string& address, const char* name, const char* path,
                             const char* interface, const char* signal, const char* signature,
                             GVariant* args) {
  std::string error;
  g_autoptr(GVariant) reply = bus_call(address, name, path, "org.freedesktop.DBus.Mock", "EmitSignal",
                                       g_variant_new("(sss@av)", interface, signal, signature, args), &error);
  EXPECT_NE(reply, nullptr) << error;
  return reply != nullptr;
}

}  // namespace native_test
