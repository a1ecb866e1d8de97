// The one way the shell (and the program on top of it) calls a D-Bus method: every call has a
// time-out, may be cancelled, and hands its answer over as a value (the reply, or why there is
// none) instead of a GError to free.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "common/gobject_ref.hpp"

namespace shell::dbus {

// One method call: where it goes, what it carries and how long its answer may take.
struct Call {
  const char* destination;
  const char* path;
  const char* interface;
  const char* method;
  GVariant* parameters = nullptr;            // a floating value is consumed by the call
  const GVariantType* reply_type = nullptr;  // checked by the bus library when given
  GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START;
  std::chrono::milliseconds timeout{1000};
};

// Why a call has no reply.
struct CallError {
  std::string message;     // the bus library's text
  bool cancelled = false;  // the caller's cancellable was triggered
  bool no_bus = false;     // the session bus itself could not be reached
};

using Reply = std::expected<sys::Ref<GVariant>, CallError>;
using ReplyFn = std::function<void(Reply)>;

// Calls on `bus` and runs `done` exactly once, on the caller's thread-default main context,
// also when the call is cancelled (then with `cancelled` set, so that `done` may skip state
// that has gone).
void call(GDBusConnection* bus, const Call& request, GCancellable* cancellable, ReplyFn done);

// The same on the session bus, which is connected to first without blocking.
void call_session(const Call& request, GCancellable* cancellable, ReplyFn done);

// The same on the session bus for a thread that may wait: the connection and the call run on a
// private main context, and the whole takes at most `wait` (then "the session bus did not answer
// within <wait> ms"). Other errors read "session bus: <why>" or "<method>: <why>". Never blocks
// the main thread's loop, but blocks the caller: call it from a worker thread.
std::expected<sys::Ref<GVariant>, std::string> call_session_within(const Call& request,
                                                                   std::chrono::milliseconds wait);

}  // namespace shell::dbus
