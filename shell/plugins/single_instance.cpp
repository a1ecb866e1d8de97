// Single instance: the first launch listens on a unix socket in a private folder; a later
// launch hands it its argv and working folder as one JSON line, waits for the
// acknowledgement and exits 0.
//
// The running instance holds a lock beside the socket for as long as it lives. A launch that
// finds nobody answering while the lock is held has met an instance that is starting (its
// socket comes next) or one that is ending (it stopped listening when its quit began): it waits,
// within bounds, to hand over to the first or to start in place of the second once it is gone,
// so that two instances never run their servers side by side.
//
// The listener reads at most one line of MAX_MESSAGE_BYTES per connection, closes a
// connection that has not delivered its line within CONNECTION_DEADLINE_SECONDS, and holds at
// most MAX_CONNECTIONS at once: a stuck or misbehaving peer (of this user; others are
// refused) can neither fill the memory nor keep connections open.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <fcntl.h>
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
#include "shell/gobject_ref.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

// A hand-over is argv and a folder name; far more than any real command line needs.
constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;
// A real second launch writes its line at once.
constexpr guint CONNECTION_DEADLINE_SECONDS = 5;
constexpr int MAX_CONNECTIONS = 16;
constexpr int HAND_OVER_TIMEOUT_SECONDS = 5;
// How long a launch waits for the instance that holds the lock to answer or to end; an instance
// that quits ends well within this (its pages' flush and clean-up are bounded).
constexpr auto INSTANCE_WAIT = std::chrono::seconds(30);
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

bool hand_over(const std::string& socket_path, const std::vector<std::string>& argv) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  timeval timeout{HAND_OVER_TIMEOUT_SECONDS, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  g_autofree gchar* cwd = g_get_current_dir();
  const std::string line = hand_over_line(argv, cwd);
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  char ack = 0;
  return recv(fd.get(), &ack, 1, 0) == 1;
}

// The running instance's listener, kept so that it can be given up before the process ends.
GSocketService* SERVICE = nullptr;
std::string SOCKET_PATH;
// The running instance's lock, held until the process ends (close-on-exec: no child keeps it).
UniqueFd INSTANCE_LOCK;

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
      : listener_(listener), connection_(retain(connection)), cancellable_(adopt(g_cancellable_new())) {
    ++listener_.open_connections;
    deadline_ = g_timeout_add_seconds(CONNECTION_DEADLINE_SECONDS, on_deadline, this);
  }

  ~Connection() {
    if (deadline_ != 0) g_source_remove(deadline_);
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
    self->deadline_ = 0;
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
    g_output_stream_write_all(out, "1", 1, nullptr, nullptr, nullptr);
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
  Ref<GSocketConnection> connection_;
  Ref<GCancellable> cancellable_;
  guint deadline_ = 0;
  std::string received_;
  std::array<char, 16 * 1024> chunk_{};
};

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto& listener = *static_cast<Listener*>(data);
  // Only processes of this user may hand over (the folder is private as well).
  const auto credentials =
      adopt(g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr));
  const bool ours = credentials && g_credentials_get_unix_user(credentials.get(), nullptr) == geteuid();
  // Not taken: the service drops its reference and the connection closes.
  if (!ours || listener.open_connections >= MAX_CONNECTIONS) return FALSE;
  Connection::start(listener, connection);
  return TRUE;
}

// Listens on `path`; the reason when it cannot.
std::expected<Ref<GSocketService>, std::string> listen_on(const std::string& path) {
  const auto address = adopt(g_unix_socket_address_new(path.c_str()));
  auto service = adopt(g_socket_service_new());
  GError* error = nullptr;
  const mode_t old_mask = umask(077);
  const bool bound =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  umask(old_mask);
  if (!bound) {
    const auto owned_error = adopt(error);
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
    auto leave_if_handed_over = [&] {
      if (hand_over(path, argv)) {
        std::fflush(nullptr);
        _exit(0);
      }
    };
    leave_if_handed_over();
    // Nobody answers. Launches racing to be first take turns under a lock; the loser finds
    // the winner's socket answering.
    const std::string lock_path =
        fmt::format("{}/{}.lock", *folder, socket_name.substr(0, socket_name.rfind('.')));
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return without(fmt::format("cannot open {}: {}", quoted(lock_path), std::strerror(errno)));
    const auto until = std::chrono::steady_clock::now() + INSTANCE_WAIT;
    bool announced = false;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return without(fmt::format("cannot lock {}: {}", quoted(lock_path), std::strerror(errno)));
      leave_if_handed_over();
      if (std::chrono::steady_clock::now() >= until)
        return without("the running instance neither answers nor ends");
      if (!announced) {
        std::fputs("⏳ Waiting for the running instance to answer or to end\n", stderr);
        announced = true;
      }
      std::this_thread::sleep_for(INSTANCE_POLL);
    }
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

void release_single_instance() {
  if (!SERVICE) return;
  unlink(SOCKET_PATH.c_str());
  g_socket_service_stop(SERVICE);
  g_socket_listener_close(G_SOCKET_LISTENER(SERVICE));
  SERVICE = nullptr;
}

}  // namespace shell::plugins
