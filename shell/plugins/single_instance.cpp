// Single instance: the first launch listens on a unix socket in a private folder; a later
// launch hands it its argv and working folder as one JSON line, waits for the
// acknowledgement and exits 0.
//
// The folder follows from the user (instance_folder.hpp). A launch first offers its line at
// every place an instance of its user could listen, then becomes the instance in the first place
// where it can take the lock and listen; a place whose folder, lock or listener fails is passed
// for the next. A launch that finds no place at all does not start: it could not tell whether an
// instance of its user runs, and two would end each other's servers.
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
// instance acknowledges before it acts on a line (or refuses it, when a link it holds could not be
// kept, and the launch fails) and drops the line when the acknowledgement cannot be written (the launch gave
// up waiting, as it does when the instance was stopped or busy for longer than the wait).
//
// The listener reads at most one line of MAX_HAND_OVER_BYTES per connection, closes a
// connection that has not delivered its line within the connection deadline, and holds at
// most MAX_CONNECTIONS at once: a stuck or misbehaving peer (of this user; others are
// refused) can neither fill the memory nor keep connections open.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include "base/errno_message.hpp"
#include "instance_folder.hpp"
#include "instance_hand_over.hpp"
#include "shell/internal/plugin_util.hpp"
#include "common/gobject_ref.hpp"
#include "common/source_id.hpp"
#include "common/try.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

// How long an accepted connection has to deliver its line; a real second launch writes it at once.
std::atomic<std::int64_t> connection_deadline_ms{5'000};
constexpr int MAX_CONNECTIONS = 16;
// How long a launch waits in all for the instance that holds the lock to answer or to end; an
// instance that quits ends well within this (its pages' flush and clean-up are bounded).
std::atomic<std::int64_t> instance_wait_ms{30'000};

// Notes this process as the holder of the lock it has just taken.
void write_lock_holder(int lock_fd) {
  const std::string text = fmt::format("{}\n", getpid());
  if (ftruncate(lock_fd, 0) != 0 ||
      pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    warn(fmt::format("The single-instance lock does not name this process: {}", sys::errno_message()));
}

struct Listener {
  AppHandle app;
  SecondInstanceFn callback;
  int open_connections = 0;
};

// The running instance's listener, kept so that it can be given up before the process ends, and
// what its connections report to (it lives as long as the process: a connection may still be
// open when the listener is given up).
sys::Ref<GSocketService> SERVICE;
std::unique_ptr<Listener> LISTENER;
std::string SOCKET_PATH;
// The running instance's lock, held until the process ends (close-on-exec: no child keeps it).
sys::UniqueFd INSTANCE_LOCK;
// Set once this process is the running instance (read by the exit-signal thread).
std::atomic<bool> INSTANCE_HELD{false};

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
    deadline_.reset(g_timeout_add(static_cast<guint>(connection_deadline_ms.load()), on_deadline, this));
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
      if (newline == std::string::npos && self->received_.size() <= MAX_HAND_OVER_BYTES) {
        self->read_more();
        return;
      }
      if (newline != std::string::npos && newline <= MAX_HAND_OVER_BYTES) {
        self->received_.resize(newline);
        self->deliver();
      }
    }
    delete self;
  }

  void deliver() {
    std::vector<std::string> arguments;
    std::string folder;
    const bool whole = parse_line(received_, arguments, folder);
    // A link that could not be kept is refused before anything is acknowledged, so that the
    // launch fails where its user sees it.
    const bool refused = whole && !deep_links_can_take(arguments);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
    // A launch that no longer waits (it gave up at its deadline) has closed its end: the write
    // fails and its line is dropped, as it told its user.
    const char answer = refused ? HAND_OVER_REFUSED : HAND_OVER_ACCEPTED;
    if (!g_output_stream_write_all(out, &answer, 1, nullptr, nullptr, nullptr) || refused || !whole) return;
    Listener& listener = listener_;
    detail::guarded("second-instance callback", [&] {
      deliver_deep_links(listener.app, arguments);
      if (listener.callback) listener.callback(listener.app, arguments, folder);
    });
  }

  // The arguments and working folder of a hand-over line; false when it is not one.
  static bool parse_line(const std::string& line, std::vector<std::string>& arguments, std::string& folder) {
    const Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) return false;
    const auto args = message.find("args");
    const auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return false;
    for (const auto& a : *args) {
      if (a.is_string()) arguments.push_back(a.get<std::string>());
    }
    folder = cwd->get<std::string>();
    return true;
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

struct TakenPlace {
  sys::UniqueFd lock;
  sys::Ref<GSocketService> service;
};

// Makes this launch the instance in `folder`: its lock (waiting, within the launch's deadline,
// for an instance that holds it to answer or to end) and its listener. The reason when the
// folder, the lock or the listener cannot be had.
std::expected<TakenPlace, std::string> take_place(Launch& launch, const InstanceFolder& folder,
                                                  const InstanceFolderPlaces& places,
                                                  const std::string& socket_path) {
  TRY(usable_instance_folder(folder, places, true));
  // Launches racing to be first take turns under the lock; the loser finds the winner's socket
  // answering.
  const std::string lock_path = socket_path.substr(0, socket_path.rfind('.')) + ".lock";
  sys::UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock)
    return std::unexpected(fmt::format("has a lock that cannot be opened ({})", sys::errno_message()));
  while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(fmt::format("has a lock that cannot be taken ({})", sys::errno_message()));
    // The kernel drops the lock with its last holder: it is held by a live instance.
    if (launch.unanswered() || launch.past_deadline()) launch.fail_beside_instance(lock_holder(lock.get()));
    launch.pause();
    launch.offer(socket_path);
  }
  write_lock_holder(lock.get());
  // An instance that does not hold the lock (one of an earlier version) may still answer.
  launch.offer(socket_path);
  unlink(socket_path.c_str());  // stale socket of an earlier run
  auto service = TRY(listen_on(socket_path));
  return TakenPlace{std::move(lock), std::move(service)};
}

}  // namespace

Plugin single_instance(std::vector<std::string> argv, SecondInstanceFn on_second_instance) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.on_build = [argv = std::move(argv), callback = std::move(on_second_instance)](
                        AppHandle& app) -> std::expected<void, std::string> {
    const InstanceFolderPlaces places = instance_folder_places(app.context().identity.identifier);
    const std::string socket_name = instance_socket_name(places.home);
    const auto socket_in = [&](const std::string& folder) {
      return fmt::format("{}/{}", folder, socket_name);
    };
    g_autofree gchar* cwd = g_get_current_dir();
    Launch launch(hand_over_line(argv, cwd),
                  InstanceClock::now() + std::chrono::milliseconds(instance_wait_ms.load()));

    // A running instance of this user answers at its socket, in whichever of the places it
    // could use when it started; a folder that is missing or untrusted holds none.
    const std::vector<InstanceFolder> candidates = instance_folder_candidates(places);
    std::optional<InstanceFolder> unanswered_in;
    for (const auto& folder : candidates) {
      if (!usable_instance_folder(folder, places, false)) continue;
      launch.offer(socket_in(folder.path));
      if (launch.unanswered()) {
        unanswered_in = folder;
        break;
      }
    }

    // Nobody took the launch: it becomes the instance in the first place where it can lock and
    // listen. An instance that took the line without answering holds its place: the launch may
    // only follow it there once it has ended.
    std::vector<std::string> reasons;
    const auto places_to_take = unanswered_in ? std::vector<InstanceFolder>{*unanswered_in} : candidates;
    for (const auto& folder : places_to_take) {
      auto taken = take_place(launch, folder, places, socket_in(folder.path));
      if (!taken) {
        const std::string reason = fmt::format("{} {}", quoted(folder.path), taken.error());
        warn(fmt::format("Single-instance folder skipped: {}", reason));
        reasons.push_back(reason);
        continue;
      }
      LISTENER = std::make_unique<Listener>(Listener{app, callback});
      g_signal_connect(taken->service.get(), "incoming", G_CALLBACK(on_incoming), LISTENER.get());
      g_socket_service_start(taken->service.get());
      SERVICE = std::move(taken->service);
      SOCKET_PATH = socket_in(folder.path);
      INSTANCE_LOCK = std::move(taken->lock);
      INSTANCE_HELD = true;
      return {};  // the service and the lock live as long as the process
    }
    if (unanswered_in) launch.fail_beside_instance(std::nullopt);
    // Without a place to meet, this launch cannot know whether an instance of this user runs:
    // it does not start, rather than take the server's port from one that does.
    std::string all;
    for (const auto& reason : reasons) all += (all.empty() ? "" : "; ") + reason;
    std::fputs(fmt::format("❌ No folder can hold the single-instance lock ({}); this launch does not start, "
                           "so that it never runs beside an instance it cannot see\n",
                           all)
                   .c_str(),
               stderr);
    std::fflush(nullptr);
    _exit(1);
  };
  return plugin;
}

bool holds_single_instance() {
  return INSTANCE_HELD.load();
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_instance_wait(std::chrono::milliseconds wait) {
  instance_wait_ms = wait.count();
}
void set_connection_deadline(std::chrono::milliseconds deadline) {
  connection_deadline_ms = deadline.count();
}
}  // namespace testing
#endif

void release_single_instance() {
  if (!SERVICE) return;
  unlink(SOCKET_PATH.c_str());
  g_socket_service_stop(SERVICE.get());
  g_socket_listener_close(G_SOCKET_LISTENER(SERVICE.get()));
  SERVICE.reset();
}

}  // namespace shell::plugins
