// The notification probe: whether a notification server owns its well-known name on the
// session bus. The bus connection and the question share one deadline, so a bus that never
// answers reads as "no server".
#include <gio/gio.h>

#include "permissions/probes.hpp"
#include "shell/dbus_call.hpp"
#include "common/try.hpp"

namespace permissions::probes {

std::expected<bool, std::string> notification_server(std::chrono::milliseconds wait) {
  const auto reply = TRY(
      shell::dbus::call_session_within({.destination = "org.freedesktop.DBus",
                                        .path = "/org/freedesktop/DBus",
                                        .interface = "org.freedesktop.DBus",
                                        .method = "NameHasOwner",
                                        .parameters = g_variant_new("(s)", "org.freedesktop.Notifications"),
                                        .reply_type = G_VARIANT_TYPE("(b)"),
                                        .flags = G_DBUS_CALL_FLAGS_NONE},
                                       wait));
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace permissions::probes
