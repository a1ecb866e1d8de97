/*
 * Opens a connection to the X display named by DISPLAY and waits for replies on it, with a time
 * limit on both, since libxcb's blocking calls have none. Opening runs the connect on a helper
 * thread and hands the result over through a shared, mutex-guarded state; the caller then checks
 * it for errors and picks the screen. Later requests are flushed and polled for until a deadline.
 * Failures come back as text in std::expected.
 */
#include "shell/x11_connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <xcb/xcbext.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace x11 {
namespace {

// A code without its own case, such as XCB_CONN_CLOSED_FDPASSING_FAILED, keeps its number in the
// text.
std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the X connection failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported by the X server";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory for the X connection";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "an X request exceeded the server's maximum length";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the X display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X display has no such screen";
    default:
      return fmt::format("X connection error {}", code);
  }
}

// The hand-over between the connecting thread and the caller. Whoever comes last frees a
// connection nobody took (the caller gave up at its deadline).
struct Attempt {
  // Guards every field below; the shared_ptr copies on both sides keep it alive for whichever
  // thread ends last.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  OwnedConnection conn;
  int screen_number = 0;
};

}  // namespace

std::expected<Connection, std::string> Connection::open(std::chrono::milliseconds wait) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    return std::unexpected(std::string("no X11 display (DISPLAY is not set)"));

  // xcb_connect reads the server's set-up reply without a time limit; a display that accepts
  // the socket but never answers would hold us, so the connect runs on a thread of its own.
  auto attempt = std::make_shared<Attempt>();
  std::thread connector;
  try {
    // The name is copied because this thread may outlive the call and the environment string.
    connector = std::thread([attempt, name = std::string(display)] {
      pthread_setname_np(pthread_self(), "x11 connect");
      int screen = 0;
      OwnedConnection conn(xcb_connect(name.c_str(), &screen));
      // Declared after conn, so on the early return the mutex is released before the connection
      // closes.
      std::lock_guard lock(attempt->mutex);
      if (attempt->abandoned) return;  // nobody takes it: it closes here
      attempt->conn = std::move(conn);
      attempt->screen_number = screen;
      attempt->done = true;
      attempt->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot start the X connection: {}", e.what()));
  }

  OwnedConnection conn;
  int screen_number = 0;
  {
    std::unique_lock lock(attempt->mutex);
    // The predicate also covers a connect that finished before the wait began, and spurious wakes.
    if (!attempt->cv.wait_for(lock, wait, [&] { return attempt->done; })) {
      attempt->abandoned = true;
      // The connecting thread frees what it gets and ends on its own.
      connector.detach();
      return std::unexpected(
          fmt::format("the X display {} did not answer within {} ms", display, wait.count()));
    }
    conn = std::move(attempt->conn);
    screen_number = attempt->screen_number;
  }
  // The connecting thread has finished its work.
  connector.join();

  // xcb_connect reports failure through this code, not a null pointer, so it must be checked
  // before the setup is read.
  if (int err = xcb_connection_has_error(conn.get()); err != 0)
    return std::unexpected(connection_error_text(err));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  // With two screens, number 1 takes one step and leaves rem at 1; number 2 takes two, leaves rem
  // at 0 and is refused below.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr)
    return std::unexpected(connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
  return Connection(std::move(conn), it.data);
}

// The screen points into setup data owned by the connection, so the two move together and the
// source keeps neither.
Connection::Connection(Connection&& other) noexcept
    : conn_(std::move(other.conn_)), screen_(std::exchange(other.screen_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    conn_ = std::move(other.conn_);
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

Connection::~Connection() = default;

// Takes the sequence number of a request already made; on success the caller owns the returned
// reply and must free it.
std::expected<void*, std::string> Connection::wait_reply(unsigned int sequence, std::string_view what,
                                                         std::chrono::milliseconds wait) const {
  // Fixed once, so repeated wakes don't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The request may still sit in xcb's output buffer, where no answer could come.
  if (xcb_flush(conn_.get()) <= 0) {
    return std::unexpected(
        fmt::format("{}: {}", what, connection_error_text(xcb_connection_has_error(conn_.get()))));
  }
  for (;;) {
    void* answer = nullptr;
    xcb_generic_error_t* failure = nullptr;
    if (xcb_poll_for_reply(conn_.get(), sequence, &answer, &failure) != 0) {
      // Both are owned at once, so each return below frees what it doesn't hand out.
      Reply<void> reply(answer);
      const Reply<xcb_generic_error_t> error(failure);
      if (error != nullptr) return std::unexpected(fmt::format("{}: X error {}", what, error->error_code));
      if (reply == nullptr) {
        return std::unexpected(fmt::format("{}: no reply", what));
      }
      return reply.release();
    }
    // Polling may itself have hit the broken connection; without this check the loop would run on
    // to the deadline.
    if (int err = xcb_connection_has_error(conn_.get()); err != 0) {
      return std::unexpected(fmt::format("{}: {}", what, connection_error_text(err)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(fmt::format("{}: the X server did not answer within {} ms", what, wait.count()));
    }
    // The cast rounds down: 0.4 ms left becomes 0, and the added 1 keeps poll from spinning. The
    // 100 ms cap rechecks xcb's queue, as a reply already read by another thread doesn't wake
    // poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{.fd = xcb_get_file_descriptor(conn_.get()), .events = POLLIN, .revents = 0};
    (void)::poll(&pfd, 1, static_cast<int>(std::min<long long>(left + 1, 100)));
  }
}

// The 1 is only_if_exists: a name not yet interned succeeds with XCB_ATOM_NONE, which callers must
// check for.
std::expected<xcb_atom_t, std::string> Connection::atom(std::string_view name) const {
  auto cookie = xcb_intern_atom(conn_.get(), 1, static_cast<uint16_t>(name.size()), name.data());
  return TRY(reply<xcb_intern_atom_reply_t>(cookie, fmt::format("InternAtom {}", name)))->atom;
}

}  // namespace x11
