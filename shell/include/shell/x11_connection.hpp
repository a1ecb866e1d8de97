// One X11 connection over xcb with bounded waits: the connection is made on a helper thread
// and given up at a deadline, and every reply is awaited by polling the connection's socket,
// so a stalled or vanished X server becomes an error value and never hangs the caller. Errors
// come back per reply (xcb never calls a process-wide fatal handler, unlike Xlib).
// Used by the key-state reader here and, in the program, by the screen capture and the
// permission probes.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/try.hpp"

namespace x11 {

// How long one connection attempt or one reply may take.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT{2000};

template <class T>
struct FreeDeleter {
  void operator()(T* p) const noexcept { std::free(p); }
};
// An xcb reply (malloc'ed by xcb).
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

struct Disconnect {
  void operator()(xcb_connection_t* conn) const noexcept { xcb_disconnect(conn); }
};
// An xcb connection, closed when it goes (xcb_connect's answer is never null, even on failure).
using OwnedConnection = std::unique_ptr<xcb_connection_t, Disconnect>;

class Connection {
 public:
  // Connects to the display named by DISPLAY. Fails without DISPLAY, when the server refuses,
  // or when it does not answer within `wait`.
  static std::expected<Connection, std::string> open(std::chrono::milliseconds wait = DEFAULT_WAIT);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return conn_.get(); }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }

  // Waits for the reply of request `sequence` (a cookie's `sequence`), at most `wait`.
  // `what` names the request in the error text.
  std::expected<void*, std::string> wait_reply(unsigned int sequence, std::string_view what,
                                               std::chrono::milliseconds wait = DEFAULT_WAIT) const;

  template <class R, class Cookie>
  std::expected<Reply<R>, std::string> reply(Cookie cookie, std::string_view what,
                                             std::chrono::milliseconds wait = DEFAULT_WAIT) const {
    return Reply<R>(static_cast<R*>(TRY(wait_reply(cookie.sequence, what, wait))));
  }

  // The atom of `name` (XCB_ATOM_NONE when the server does not know it).
  std::expected<xcb_atom_t, std::string> atom(std::string_view name) const;

 private:
  Connection(OwnedConnection conn, xcb_screen_t* screen) : conn_(std::move(conn)), screen_(screen) {}
  OwnedConnection conn_;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace x11
