// Single instance: the first launch listens on a unix socket in a private folder; a later
// launch hands it its argv and working folder as one JSON line, waits for the
// acknowledgement and exits 0.
//
// The folder follows from the user (instance_folder.hpp). A launch first offers its line at
// every place an instance of its user could listen, then takes the instance lock, then becomes
// the instance in the first place where it can take that place's lock and listen; a place whose
// folder, lock or listener fails is passed for the next. A launch that finds no place at all does
// not start: it could not tell whether an instance of its user runs, and two would end each
// other's servers.
//
// The running instance holds the instance lock (in the home folder's cache) and the lock beside
// its socket for as long as it lives, with its process id written in both lock files. A launch
// that finds nobody answering while a lock is held has met an instance that is starting (its
// socket comes next), one that is ending (it stopped listening when its quit began), or one whose
// place went away (it listens again elsewhere): it waits, offering its line at every place, to
// hand over to it or to start in its place once it is gone. The instance lock is taken before any
// place is, so an instance still ending in one place keeps a launch from starting in another (the
// runtime folder may have come into being since it started). The whole wait, every connect, write
// and read included, ends at one deadline; a launch that reaches it while a live process holds a
// lock says so and exits with a failure status: two instances never run their servers side by
// side.
//
// The instance watches its socket: when the file goes (its folder was removed, as the runtime
// folder is at the user's last logout), it listens again in the first other place it can use.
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
#include <functional>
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
// The socket file the listener made, and the watch on its path.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> SOCKET_FILE;
sys::Ref<GFileMonitor> SOCKET_WATCH;
// The running instance's locks, held until the process ends (close-on-exec: no child keeps
// them): the instance lock, and the lock of the place it listens in.
sys::UniqueFd ANCHOR_LOCK;
sys::UniqueFd INSTANCE_LOCK;
// The application identifier that names the places.
std::string IDENTIFIER;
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

std::optional<FileId> file_id(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

std::optional<FileId> file_id(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

std::expected<sys::UniqueFd, std::string> open_lock(const std::string& lock_path) {
  sys::UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock)
    return std::unexpected(fmt::format("has a lock that cannot be opened ({})", sys::errno_message()));
  return lock;
}

// Takes `lock` for `launch`. While another process holds it (the kernel drops a lock with its
// last holder: it is held by a live instance), the launch waits within its deadline, offering its
// line again (`offer`) after each pause. Without a launch (the running instance moving its
// listener) a lock that another process holds is not waited for. The reason when it cannot be
// taken.
std::expected<void, std::string> take_lock(Launch* launch, const sys::UniqueFd& lock,
                                           const std::function<void()>& offer) {
  while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(fmt::format("has a lock that cannot be taken ({})", sys::errno_message()));
    if (errno == EINTR) continue;
    if (launch == nullptr) return std::unexpected(std::string("has a lock that another process holds"));
    if (launch->unanswered() || launch->past_deadline())
      launch->fail_beside_instance(lock_holder(lock.get()));
    launch->pause();
    offer();
  }
  write_lock_holder(lock.get());
  return {};
}

// Takes the instance lock for `launch`, waiting (within its deadline, offering its line at every
// place meanwhile) for an instance that holds it to answer or to end. When it cannot be had (a
// home folder that cannot hold it) the launch goes on with the places' own locks.
void take_instance_lock(Launch& launch, const InstanceFolderPlaces& places,
                        const std::function<void()>& offer) {
  const auto path = instance_lock_file(places);
  auto lock = path ? open_lock(*path) : std::unexpected(path.error());
  if (lock) {
    if (auto held = take_lock(&launch, *lock, offer); !held) lock = std::unexpected(held.error());
  }
  if (!lock) {
    warn(fmt::format("Single-instance lock skipped: {}{}", path ? quoted(*path) + " " : "", lock.error()));
    return;
  }
  ANCHOR_LOCK = std::move(*lock);
}

struct TakenPlace {
  sys::UniqueFd lock;
  sys::Ref<GSocketService> service;
};

// Makes this process the instance in `folder`: its lock and its listener. A launch waits, within
// its deadline, for an instance that holds the lock to answer or to end; the running instance
// (no launch) keeps the lock it holds when the place's lock file is still that one. The reason
// when the folder, the lock or the listener cannot be had.
std::expected<TakenPlace, std::string> take_place(Launch* launch, const InstanceFolder& folder,
                                                  const InstanceFolderPlaces& places,
                                                  const std::string& socket_path) {
  TRY(usable_instance_folder(folder, places, true));
  // Launches racing to be first take turns under the lock; the loser finds the winner's socket
  // answering.
  const std::string lock_path = socket_path.substr(0, socket_path.rfind('.')) + ".lock";
  auto lock = TRY(open_lock(lock_path));
  const auto offer = [&] { launch->offer(socket_path); };
  if (launch == nullptr && INSTANCE_LOCK && file_id(lock.get()) == file_id(INSTANCE_LOCK.get()))
    lock = std::move(INSTANCE_LOCK);
  else
    TRY(take_lock(launch, lock, offer));
  // An instance that does not hold the lock (one of an earlier version) may still answer.
  if (launch != nullptr) launch->offer(socket_path);
  unlink(socket_path.c_str());  // stale socket of an earlier run
  auto service = TRY(listen_on(socket_path));
  return TakenPlace{std::move(lock), std::move(service)};
}

void watch_socket();

// Starts taking launches at `socket_path`.
void listen_in(TakenPlace taken, const std::string& socket_path) {
  g_signal_connect(taken.service.get(), "incoming", G_CALLBACK(on_incoming), LISTENER.get());
  g_socket_service_start(taken.service.get());
  SERVICE = std::move(taken.service);
  SOCKET_PATH = socket_path;
  SOCKET_FILE = file_id(socket_path);
  INSTANCE_LOCK = std::move(taken.lock);
  watch_socket();
}

// Gives up the listener (and the watch on its socket); the socket file is left as it is.
void close_listener() {
  if (SOCKET_WATCH) g_file_monitor_cancel(SOCKET_WATCH.get());
  SOCKET_WATCH.reset();
  if (!SERVICE) return;
  g_socket_service_stop(SERVICE.get());
  g_socket_listener_close(G_SOCKET_LISTENER(SERVICE.get()));
  SERVICE.reset();
}

// The instance's socket went away (its folder was removed): it listens again in the first other
// place it can use, so that later launches still find it rather than start beside it. Not in the
// folder the socket went from: a removal may still be going on there.
void move_listener() {
  const std::string gone = SOCKET_PATH;
  const std::string gone_from = gone.substr(0, gone.rfind('/'));
  close_listener();
  const InstanceFolderPlaces places = instance_folder_places(IDENTIFIER);
  const std::string socket_name = instance_socket_name(places.home);
  std::string reasons;
  for (const auto& folder : instance_folder_candidates(places)) {
    if (folder.path == gone_from) continue;
    const std::string socket_path = fmt::format("{}/{}", folder.path, socket_name);
    auto taken = take_place(nullptr, folder, places, socket_path);
    if (!taken) {
      reasons += fmt::format("{}{} {}", reasons.empty() ? "" : "; ", quoted(folder.path), taken.error());
      continue;
    }
    listen_in(std::move(*taken), socket_path);
    warn(fmt::format("The single-instance socket {} went away; later launches find this instance at {}",
                     quoted(gone), quoted(socket_path)));
    return;
  }
  warn(
      fmt::format("The single-instance socket {} went away and no folder can hold it again ({}); later "
                  "launches wait for this instance to end",
                  quoted(gone), reasons));
}

void on_socket_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer) {
  if (!SERVICE || file_id(SOCKET_PATH) == SOCKET_FILE) return;
  move_listener();
}

void watch_socket() {
  const auto file = sys::adopt(g_file_new_for_path(SOCKET_PATH.c_str()));
  GError* error = nullptr;
  SOCKET_WATCH = sys::adopt(g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &error));
  if (!SOCKET_WATCH) {
    const auto owned_error = sys::adopt(error);
    warn(fmt::format(
        "The single-instance socket {} is not watched ({}); if its folder is removed, later "
        "launches wait for this instance to end",
        shell::plugins::quoted(SOCKET_PATH), owned_error ? owned_error->message : "unknown error"));
    return;
  }
  g_signal_connect(SOCKET_WATCH.get(), "changed", G_CALLBACK(on_socket_changed), nullptr);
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
    // could use when it started (or has moved to since); a folder that is missing or untrusted
    // holds none. The first place where the line was taken without an answer, if any.
    const std::vector<InstanceFolder> candidates = instance_folder_candidates(places);
    const auto offer_everywhere = [&]() -> std::optional<InstanceFolder> {
      for (const auto& folder : candidates) {
        if (!usable_instance_folder(folder, places, false)) continue;
        launch.offer(socket_in(folder.path));
        if (launch.unanswered()) return folder;
      }
      return std::nullopt;
    };
    std::optional<InstanceFolder> unanswered_in = offer_everywhere();
    take_instance_lock(launch, places, [&] {
      if (auto folder = offer_everywhere()) unanswered_in = folder;
    });

    // Nobody took the launch: it becomes the instance in the first place where it can lock and
    // listen. An instance that took the line without answering holds its place: the launch may
    // only follow it there once it has ended.
    std::vector<std::string> reasons;
    const auto places_to_take = unanswered_in ? std::vector<InstanceFolder>{*unanswered_in} : candidates;
    IDENTIFIER = app.context().identity.identifier;
    LISTENER = std::make_unique<Listener>(Listener{app, callback});
    for (const auto& folder : places_to_take) {
      auto taken = take_place(&launch, folder, places, socket_in(folder.path));
      if (!taken) {
        const std::string reason = fmt::format("{} {}", quoted(folder.path), taken.error());
        warn(fmt::format("Single-instance folder skipped: {}", reason));
        reasons.push_back(reason);
        continue;
      }
      listen_in(std::move(*taken), socket_in(folder.path));
      INSTANCE_HELD = true;
      return {};  // the service and the locks live as long as the process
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
  // The watch goes first: the socket's removal must not move the listener.
  const std::string socket_path = SOCKET_PATH;
  close_listener();
  unlink(socket_path.c_str());
}

}  // namespace shell::plugins
