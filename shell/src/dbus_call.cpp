/*
 * Makes asynchronous D-Bus method calls and hands each outcome to a callback as either a reply or
 * an error. A session call first obtains the bus, then goes through the plain call on that
 * connection. The blocking form runs the same session call on a main context of its own, iterating
 * it until an answer or a timer ends the wait. Callbacks run in the main context that was the
 * thread's default when the call was started.
 */
#include "shell/dbus_call.hpp"

#include <memory>

#include <fmt/format.h>

namespace shell::dbus {
namespace {

CallError error_of(const GError* error, bool no_bus) {
  // The cancelled flag lets a receiver tell its own cancellation from a real failure without
  // comparing message texts.
  return CallError{error != nullptr ? error->message : "no reply",
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE, no_bus};
}

// Keeps `context` the thread's default main context while it lives.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context);
  }
  // A copy would pop the context a second time, while pushes and pops must pair up on one thread.
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }

 private:
  GMainContext* context_;
};

}  // namespace

void call(GDBusConnection* bus, const Call& request, GCancellable* cancellable, ReplyFn done) {
  g_dbus_connection_call(
      bus, request.destination, request.path, request.interface, request.method, request.parameters,
      request.reply_type, request.flags, static_cast<gint>(request.timeout.count()), cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy made for this call, so it is freed once the callback has run,
        // whichever branch is taken.
        const std::unique_ptr<ReplyFn> done(static_cast<ReplyFn*>(data));
        g_autoptr(GError) error = nullptr;
        auto reply = sys::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (reply == nullptr) {
          (*done)(std::unexpected(error_of(error, false)));
        } else {
          (*done)(std::move(reply));
        }
      },
      new ReplyFn(std::move(done)));
}

void call_session(const Call& request, GCancellable* cancellable, ReplyFn done) {
  struct Pending {
    Call call;
    sys::Ref<GCancellable> cancellable;
    ReplyFn done;
  };
  // The parameters are held until the bus is there (a floating value is sunk here, not leaked).
  if (request.parameters != nullptr) g_variant_ref_sink(request.parameters);
  auto pending = std::make_unique<Pending>(Pending{request, sys::Ref<GCancellable>(), std::move(done)});
  if (cancellable != nullptr) pending->cancellable = sys::retain(cancellable);
  g_bus_get(
      G_BUS_TYPE_SESSION, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        // Owns the reference sunk before the bus was requested: it is dropped on the early return
        // too, and otherwise only after the call has been started with the parameters.
        const auto parameters = sys::adopt(pending->call.parameters);
        g_autoptr(GError) error = nullptr;
        const auto bus = sys::adopt(g_bus_get_finish(result, &error));
        if (bus == nullptr) {
          pending->done(std::unexpected(error_of(error, true)));
          return;
        }
        dbus::call(bus.get(), pending->call, pending->cancellable.get(), std::move(pending->done));
      },
      pending.release());
}

std::expected<sys::Ref<GVariant>, std::string> call_session_within(const Call& request,
                                                                   std::chrono::milliseconds wait) {
  struct Pending {
    Reply reply = std::unexpected(CallError{"no answer"});
    bool done = false;
    bool timed_out = false;
  };
  // With a private context, waiting here dispatches none of the sources of the caller's own
  // context.
  const auto context = sys::adopt(g_main_context_new());
  const ThreadDefault thread_default(context.get());
  const auto cancellable = sys::adopt(g_cancellable_new());
  Pending pending;

  // Bounds the bus lookup and the call together; the call's own timeout starts only once the bus
  // is there.
  const auto timer = sys::adopt(g_timeout_source_new(static_cast<guint>(wait.count())));
  g_source_set_callback(
      timer.get(),
      [](gpointer data) -> gboolean {
        static_cast<Pending*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &pending, nullptr);
  g_source_attach(timer.get(), context.get());

  Call bounded = request;
  bounded.timeout = wait;
  call_session(bounded, cancellable.get(), [&pending](Reply reply) {
    pending.reply = std::move(reply);
    pending.done = true;
  });
  while (!pending.done && !pending.timed_out) g_main_context_iteration(context.get(), TRUE);
  // Whatever is still under way is cancelled, and its callback (which points at `pending`) is
  // let run before `pending` goes away.
  if (!pending.done) {
    g_cancellable_cancel(cancellable.get());
    while (!pending.done) g_main_context_iteration(context.get(), TRUE);
  }
  // The context still holds a timer that has not fired, and its callback points at `pending`.
  g_source_destroy(timer.get());

  // Checked before the timeout, so a reply that arrives while cancelling is still returned.
  if (pending.reply) return std::move(*pending.reply);
  if (pending.timed_out)
    return std::unexpected(fmt::format("the session bus did not answer within {} ms", wait.count()));
  const CallError& error = pending.reply.error();
  return std::unexpected(fmt::format("{}: {}", error.no_bus ? "session bus" : request.method, error.message));
}

}  // namespace shell::dbus
