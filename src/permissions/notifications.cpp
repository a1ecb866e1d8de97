// The notification probe: whether a notification server owns its well-known name on the
// session bus. The bus connection and the question run on a private main context with one
// deadline, so a bus that never answers reads as "no server".
#include <gio/gio.h>

#include <fmt/format.h>

#include "permissions/probes.hpp"

namespace permissions::probes {
namespace {

struct Pending {
  GDBusConnection* bus = nullptr;
  GVariant* answer = nullptr;
  std::string error;
  bool done = false;
  bool timed_out = false;
};

}  // namespace

std::expected<bool, std::string> notification_server(std::chrono::milliseconds wait) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  Pending pending;

  GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<Pending*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &pending, nullptr);
  g_source_attach(timer, context);

  g_bus_get(
      G_BUS_TYPE_SESSION, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        p->bus = g_bus_get_finish(result, &error);
        if (error != nullptr) {
          p->error = fmt::format("session bus: {}", error->message);
          g_error_free(error);
        }
        p->done = true;
      },
      &pending);
  while (!pending.done && !pending.timed_out) g_main_context_iteration(context, TRUE);

  if (pending.bus != nullptr && pending.error.empty() && !pending.timed_out) {
    pending.done = false;
    g_dbus_connection_call(
        pending.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(wait.count()), cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            p->error = fmt::format("NameHasOwner: {}", error->message);
            g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    while (!pending.done && !pending.timed_out) g_main_context_iteration(context, TRUE);
  }

  // Whatever is still under way is cancelled, and its callback (which points at `pending`)
  // is let run before `pending` goes away.
  if (!pending.done) {
    g_cancellable_cancel(cancellable);
    while (!pending.done) g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);

  std::expected<bool, std::string> outcome = false;
  if (pending.answer != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(pending.answer, "(b)", &owned);
    outcome = owned != FALSE;
    g_variant_unref(pending.answer);
  } else if (pending.timed_out) {
    outcome = std::unexpected(fmt::format("the session bus did not answer within {} ms", wait.count()));
  } else {
    outcome = std::unexpected(pending.error.empty() ? std::string("no answer") : pending.error);
  }
  if (pending.bus != nullptr) g_object_unref(pending.bus);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace permissions::probes
