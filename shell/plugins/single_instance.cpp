// Single instance: the first launch listens on a unix socket in a private folder; a later
// launch hands it its argv and working folder as one JSON line, waits for the
// acknowledgement and exits 0.
//
// The running instance holds a lock beside the socket for as long as it lives, with its process
// id written in the lock file. A launch that finds nobody answering while the lock is held has
// met an instance that is starting (its socket comes next) or one that is ending (it stopped
// listening when its quit began): it waits to hand over to the first or to start in place of the
// second once it is gone. The whole wait, every connect, write and read included, ends at one
// deadline; a launch that reaches it while a live process holds the lock says so and exits with
// a failure status: two instances never run their servers side by side.
//
// Each launch's arguments arrive exactly once. A launch sends its line over one connection and
// never again over another unless that connection ended without the acknowledgement; the
// instance acknowledges before it acts on a line and drops the line when the acknowledgement
// cannot be written (the launch gave up waiting, as it does when the instance was stopped or
// busy for longer than the wait).
//
// The listener reads at most one line of MAX_MESSAGE_BYTES per connection, closes a
// connection that has not delivered its line within CONNECTION_DEADLINE_SECONDS, and holds at
// most MAX_CONNECTIONS at once: a stuck or misbehaving peer (of this user; others are
// refused) can neither fill the memory nor keep connections open.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include "instance_folder.hpp"
#include "shell/internal/plugin_util.hpp"
#include "common/gobject_ref.hpp"
#include "common/source_id.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

using Clock = std::chrono::steady_clock;

// A hand-over is argv and a folder name; far more than any real command line needs.
constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;
// A real second launch writes its line at once.
constexpr guint CONNECTION_DEADLINE_SECONDS = 5;
constexpr int MAX_CONNECTIONS = 16;
// How long a launch waits in all for the instance that holds the lock to answer or to end; an
// instance that quits ends well within this (its pages' flush and clean-up are bounded).
std::atomic<std::int64_t> instance_wait_ms{30'000};
constexpr auto INSTANCE_POLL = std::chrono::milliseconds(100);

std::string json_text(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The hand-over line {"cwd": ..., "args": [...]}. Trailing arguments that would take it past
// MAX_MESSAGE_BYTES are left out: the running instance still learns of the launch.
std::string hand_over_line(const std::vector<std::string>& argv, const std::string& cwd) {
  std::string line = "{\"cwd\":" + json_text(cwd) + ",\"args\":[";
  const std::string end = "]}\n";
  bool first = true;
  for (const auto& arg : argv) {
    const std::string item = json_text(arg);
    if (line.size() + 1 + item.size() + end.size() > MAX_MESSAGE_BYTES) break;
    if (!first) line += ',';
    line += item;
    first = false;
  }
  return line + end;
}

// Waits until `fd` is ready for `events` or the deadline has passed; false at the deadline.
bool ready_before(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int n = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call that follows reports the error
  }
}

// Sleeps for the poll interval, never past the deadline.
void pause_before(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left > Clock::duration::zero())
    std::this_thread::sleep_for(std::min<Clock::duration>(INSTANCE_POLL, left));
}

enum class HandOver {
  Delivered,   // the instance acknowledged the line
  NotTaken,    // nobody listens, or the connection ended without an acknowledgement: nothing
               // was delivered, so the line may be sent again
  Unanswered,  // the deadline came first: the line may still be read, so it is never sent again
};

// One hand-over over one connection, bounded by `deadline` in every step.
HandOver hand_over(const std::string& socket_path, const std::string& line, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return HandOver::NotTaken;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  sys::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return HandOver::NotTaken;
  // A listener whose backlog is full (its instance accepts nothing) refuses at once with
  // EAGAIN: that is an instance that does not answer yet, tried again until the deadline.
  for (;;) {
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      if (!ready_before(fd.get(), POLLOUT, deadline)) return HandOver::Unanswered;
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return HandOver::NotTaken;
      break;
    }
    if (errno != EAGAIN) return HandOver::NotTaken;
    if (Clock::now() >= deadline) return HandOver::Unanswered;
    pause_before(deadline);
  }
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (!ready_before(fd.get(), POLLOUT, deadline)) return HandOver::Unanswered;
    const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return HandOver::NotTaken;
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    const bool ready = ready_before(fd.get(), POLLIN, deadline);
    char ack = 0;
    const ssize_t n = recv(fd.get(), &ack, 1, 0);
    if (n == 1) return HandOver::Delivered;
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return HandOver::NotTaken;
    if (!ready) return HandOver::Unanswered;
  }
}

// The process id the instance wrote into its lock file; none when it cannot be read.
std::optional<long> lock_holder(int lock_fd) {
  char text[32] = {};
  const ssize_t n = pread(lock_fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) return std::nullopt;
  return pid;
}

// Notes this process as the holder of the lock it has just taken.
void write_lock_holder(int lock_fd) {
  const std::string text = fmt::format("{}\n", getpid());
  if (ftruncate(lock_fd, 0) != 0 ||
      pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    warn(fmt::format("The single-instance lock does not name this process: {}", std::strerror(errno)));
}

// The running instance's listener, kept so that it can be given up before the process ends.
GSocketService* SERVICE = nullptr;
std::string SOCKET_PATH;
// The running instance's lock, held until the process ends (close-on-exec: no child keeps it).
sys::UniqueFd INSTANCE_LOCK;

struct Listener {
  AppHandle app;
  SecondInstanceFn callback;
  int open_connections = 0;
};

// One accepted connection. It owns itself while a read is pending and deletes itself when the
// line has been handled or the connection is given up (end of stream, error, too long a
// message, or the deadline, which cancels the pending read).
class Connection {
 public:
  static void start(Listener& listener, GSocketConnection* connection) {
    auto* self = new Connection(listener, connection);
    self->read_more();
  }

 private:
  Connection(Listener& listener, GSocketConnection* connection)
      : listener_(listener),
        connection_(sys::retain(connection)),
        cancellable_(sys::adopt(g_cancellable_new())) {
    ++listener_.open_connections;
    deadline_.reset(g_timeout_add_seconds(CONNECTION_DEADLINE_SECONDS, on_deadline, this));
  }

  ~Connection() {
    deadline_.reset();
    g_io_stream_close(G_IO_STREAM(connection_.get()), nullptr, nullptr);
    --listener_.open_connections;
  }

  void read_more() {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection_.get()));
    g_input_stream_read_async(in, chunk_.data(), chunk_.size(), G_PRIORITY_DEFAULT, cancellable_.get(),
                              on_read, this);
  }

  static gboolean on_deadline(gpointer data) {
    auto* self = static_cast<Connection*>(data);
    self->deadline_.release();
    g_cancellable_cancel(self->cancellable_.get());  // the pending read ends and deletes the connection
    return G_SOURCE_REMOVE;
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Connection*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (n > 0) {
      self->received_.append(self->chunk_.data(), static_cast<std::size_t>(n));
      const auto newline = self->received_.find('\n');
      if (newline == std::string::npos && self->received_.size() <= MAX_MESSAGE_BYTES) {
        self->read_more();
        return;
      }
      if (newline != std::string::npos && newline <= MAX_MESSAGE_BYTES) {
        self->received_.resize(newline);
        self->deliver();
      }
    }
    delete self;
  }

  void deliver() {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
    // A launch that no longer waits (it gave up at its deadline) has closed its end: the write
    // fails and its line is dropped, as it told its user.
    if (!g_output_stream_write_all(out, "1", 1, nullptr, nullptr, nullptr)) return;
    const Json message = Json::parse(received_, nullptr, false);
    if (!message.is_object()) return;
    const auto args = message.find("args");
    const auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return;
    std::vector<std::string> arguments;
    for (const auto& a : *args) {
      if (a.is_string()) arguments.push_back(a.get<std::string>());
    }
    const std::string folder = cwd->get<std::string>();
    Listener& listener = listener_;
    detail::guarded("second-instance callback", [&] {
      deliver_deep_links(listener.app, arguments);
      if (listener.callback) listener.callback(listener.app, arguments, folder);
    });
  }

  Listener& listener_;
  sys::Ref<GSocketConnection> connection_;
  sys::Ref<GCancellable> cancellable_;
  sys::SourceId deadline_;
  std::string received_;
  std::array<char, 16 * 1024> chunk_{};
};

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto& listener = *static_cast<Listener*>(data);
  // Only processes of this user may hand over (the folder is private as well).
  const auto credentials =
      sys::adopt(g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr));
  const bool ours = credentials && g_credentials_get_unix_user(credentials.get(), nullptr) == geteuid();
  // Not taken: the service drops its reference and the connection closes.
  if (!ours || listener.open_connections >= MAX_CONNECTIONS) return FALSE;
  Connection::start(listener, connection);
  return TRUE;
}

// Listens on `path`; the reason when it cannot.
std::expected<sys::Ref<GSocketService>, std::string> listen_on(const std::string& path) {
  const auto address = sys::adopt(g_unix_socket_address_new(path.c_str()));
  auto service = sys::adopt(g_socket_service_new());
  GError* error = nullptr;
  const mode_t old_mask = umask(077);
  const bool bound =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  umask(old_mask);
  if (!bound) {
    const auto owned_error = sys::adopt(error);
    return std::unexpected(fmt::format("cannot listen on {}: {}", quoted(path),
                                       owned_error ? owned_error->message : "unknown error"));
  }
  return service;
}

}  // namespace

Plugin single_instance(std::vector<std::string> argv, SecondInstanceFn on_second_instance) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.on_build = [argv = std::move(argv), callback = std::move(on_second_instance)](
                        AppHandle& app) -> std::expected<void, std::string> {
    // Being the only instance is a convenience: when it cannot be arranged the program still
    // starts, with a warning, rather than not at all.
    const auto without = [](const std::string& why) {
      warn(fmt::format("Running without the single-instance check: {}", why));
      return std::expected<void, std::string>{};
    };
    const InstanceFolderPlaces places = instance_folder_places(app.context().identity.identifier);
    std::vector<std::string> skipped;
    auto folder = choose_instance_folder(places, &skipped);
    for (const auto& reason : skipped) warn(fmt::format("Single-instance folder skipped: {}", reason));
    if (!folder) return without(folder.error());
    const std::string socket_name = instance_socket_name(places.home);
    const std::string path = fmt::format("{}/{}", *folder, socket_name);
    g_autofree gchar* cwd = g_get_current_dir();
    const std::string line = hand_over_line(argv, cwd);
    const auto deadline = Clock::now() + std::chrono::milliseconds(instance_wait_ms.load());
    // Once the line may have reached the instance without its acknowledgement, it is never sent
    // again: the instance may still read it.
    bool unanswered = false;
    const auto leave_if_handed_over = [&] {
      if (unanswered) return;
      const HandOver outcome = hand_over(path, line, deadline);
      if (outcome == HandOver::Delivered) {
        std::fflush(nullptr);
        _exit(0);
      }
      unanswered = outcome == HandOver::Unanswered;
    };
    leave_if_handed_over();
    // Nobody answers. Launches racing to be first take turns under a lock; the loser finds
    // the winner's socket answering.
    const std::string lock_path =
        fmt::format("{}/{}.lock", *folder, socket_name.substr(0, socket_name.rfind('.')));
    sys::UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return without(fmt::format("cannot open {}: {}", quoted(lock_path), std::strerror(errno)));
    bool announced = false;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return without(fmt::format("cannot lock {}: {}", quoted(lock_path), std::strerror(errno)));
      if (unanswered || Clock::now() >= deadline) {
        // A live instance holds the lock (the kernel drops it with its last holder) and neither
        // took the launch nor ended: a second instance would fight it over the server's port.
        const auto holder = lock_holder(lock.get());
        std::fputs(
            fmt::format(
                "❌ Another instance is running{} and does not answer; this launch does not start a second one\n",
                holder ? fmt::format(" (process {})", *holder) : std::string())
                .c_str(),
            stderr);
        std::fflush(nullptr);
        _exit(1);
      }
      if (!announced) {
        std::fputs("⏳ Waiting for the running instance to answer or to end\n", stderr);
        announced = true;
      }
      pause_before(deadline);
      leave_if_handed_over();
    }
    write_lock_holder(lock.get());
    // An instance that does not hold the lock (one of an earlier version) may still answer.
    leave_if_handed_over();
    unlink(path.c_str());  // stale socket of an earlier run
    auto service = listen_on(path);
    if (!service) return without(service.error());
    g_signal_connect(service->get(), "incoming", G_CALLBACK(on_incoming), (new Listener{app, callback}));
    g_socket_service_start(service->get());
    SERVICE = service->release();
    SOCKET_PATH = path;
    INSTANCE_LOCK = std::move(lock);
    return {};  // the service and the lock live as long as the process
  };
  return plugin;
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_instance_wait(std::chrono::milliseconds wait) {
  instance_wait_ms = wait.count();
}
}  // namespace testing
#endif

void release_single_instance() {
  if (!SERVICE) return;
  unlink(SOCKET_PATH.c_str());
  g_socket_service_stop(SERVICE);
  g_socket_listener_close(G_SOCKET_LISTENER(SERVICE));
  SERVICE = nullptr;
}

}  // namespace shell::plugins
