// The notification probe: whether a notification server owns its well-known name on the
// session bus. The bus connection and the question run on a private main context with one
// deadline, so a bus that never answers reads as "no server".
#include <gio/gio.h>

#include <fmt/format.h>

#include "permissions/probes.hpp"
#include "shell/gobject_ref.hpp"

namespace permissions::probes {
namespace {

struct Pending {
  shell::Ref<GDBusConnection> bus;
  shell::Ref<GVariant> answer;
  std::string error;
  bool done = false;
  bool timed_out = false;
};

// Keeps `context` the thread's default main context while it lives.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context);
  }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }

 private:
  GMainContext* context_;
};

}  // namespace

std::expected<bool, std::string> notification_server(std::chrono::milliseconds wait) {
  const auto owned_context = shell::adopt(g_main_context_new());
  GMainContext* context = owned_context.get();
  const ThreadDefault thread_default(context);
  const auto cancellable = shell::adopt(g_cancellable_new());
  Pending pending;

  const auto timer = shell::adopt(g_timeout_source_new(static_cast<guint>(wait.count())));
  g_source_set_callback(
      timer.get(),
      [](gpointer data) -> gboolean {
        static_cast<Pending*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &pending, nullptr);
  g_source_attach(timer.get(), context);

  g_bus_get(
      G_BUS_TYPE_SESSION, cancellable.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        g_autoptr(GError) error = nullptr;
        p->bus = shell::adopt(g_bus_get_finish(result, &error));
        if (error != nullptr) p->error = fmt::format("session bus: {}", error->message);
        p->done = true;
      },
      &pending);
  while (!pending.done && !pending.timed_out) g_main_context_iteration(context, TRUE);

  if (pending.bus != nullptr && pending.error.empty() && !pending.timed_out) {
    pending.done = false;
    g_dbus_connection_call(
        pending.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(wait.count()), cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          g_autoptr(GError) error = nullptr;
          p->answer = shell::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
          if (error != nullptr) p->error = fmt::format("NameHasOwner: {}", error->message);
          p->done = true;
        },
        &pending);
    while (!pending.done && !pending.timed_out) g_main_context_iteration(context, TRUE);
  }

  // Whatever is still under way is cancelled, and its callback (which points at `pending`)
  // is let run before `pending` goes away.
  if (!pending.done) {
    g_cancellable_cancel(cancellable.get());
    while (!pending.done) g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer.get());

  std::expected<bool, std::string> outcome = false;
  if (pending.answer != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(pending.answer.get(), "(b)", &owned);
    outcome = owned != FALSE;
  } else if (pending.timed_out) {
    outcome = std::unexpected(fmt::format("the session bus did not answer within {} ms", wait.count()));
  } else {
    outcome = std::unexpected(pending.error.empty() ? std::string("no answer") : pending.error);
  }
  return outcome;
}

}  // namespace permissions::probes
