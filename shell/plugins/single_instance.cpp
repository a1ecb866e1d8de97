// Single instance: the first launch listens on a private unix socket; a later launch hands it
// its argv and working folder as one JSON line, waits for the acknowledgement and exits 0.
#include <cerrno>
#include <cstdio>
#include <cstring>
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

#include "plugin_util.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

// The runtime folder of the user's session, or a per-user folder in /tmp; made 0700 and
// checked to be ours and private.
std::expected<std::string, std::string> private_runtime_dir(const std::string& identifier) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime && g_file_test(runtime, G_FILE_TEST_IS_DIR)
                        ? fmt::format("{}/{}", runtime, identifier)
                        : fmt::format("/tmp/{}-{}", identifier, getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0)
    return std::unexpected(fmt::format("cannot inspect {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir));
  return dir;
}

bool hand_over(const std::string& socket_path, const std::vector<std::string>& argv) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  gchar* cwd = g_get_current_dir();
  std::string line = Json{{"args", argv}, {"cwd", cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  g_free(cwd);
  bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  char ack = 0;
  bool acknowledged = sent && recv(fd, &ack, 1, 0) == 1;
  close(fd);
  return acknowledged;
}

// The running instance's listener, kept so that it can be given up before the process ends.
GSocketService* SERVICE = nullptr;
std::string SOCKET_PATH;

struct Listener {
  AppHandle app;
  SecondInstanceFn callback;
};

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<GSocketConnection*>(data);
  auto* listener = static_cast<Listener*>(g_object_get_data(G_OBJECT(connection), "shell-listener"));
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (line != nullptr) {
    Json message = Json::parse(line, nullptr, false);
    g_free(line);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, "1", 1, nullptr, nullptr, nullptr);
    if (message.is_object() && message["args"].is_array() && message["cwd"].is_string()) {
      std::vector<std::string> args;
      for (const auto& a : message["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      std::string cwd = message["cwd"].get<std::string>();
      detail::guarded("second-instance callback",
                      [&] { if (listener->callback) listener->callback(listener->app, args, cwd); });
    }
  }
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(source);
  g_object_unref(connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // Only processes of this user may hand over (the folder is private as well).
  GCredentials* credentials = g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  bool ours = credentials && g_credentials_get_unix_user(credentials, nullptr) == getuid();
  if (credentials) g_object_unref(credentials);
  if (!ours) return FALSE;
  g_object_set_data(G_OBJECT(connection), "shell-listener", data);
  GDataInputStream* in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  g_object_ref(connection);
  g_data_input_stream_read_line_async(in, G_PRIORITY_DEFAULT, nullptr, on_line, connection);
  return TRUE;
}

}  // namespace

Plugin single_instance(std::vector<std::string> argv, SecondInstanceFn on_second_instance) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.on_build = [argv = std::move(argv), callback = std::move(on_second_instance)](
                        AppHandle& app) -> std::expected<void, std::string> {
    auto dir = private_runtime_dir(app.context().identity.identifier);
    if (!dir) return std::unexpected(dir.error());
    // One instance per user and home folder: separate homes (as tests use) do not meet.
    gchar* home_hash = g_compute_checksum_for_string(G_CHECKSUM_SHA256, g_get_home_dir(), -1);
    const std::string key = std::string(home_hash).substr(0, 16);
    g_free(home_hash);
    const std::string path = fmt::format("{}/single-instance-{}.sock", *dir, key);
    auto leave_if_handed_over = [&] {
      if (hand_over(path, argv)) {
        std::fflush(nullptr);
        _exit(0);
      }
    };
    leave_if_handed_over();
    // Nobody answers. Launches racing to be first take turns under a lock; the loser finds
    // the winner's socket answering.
    const std::string lock_path = fmt::format("{}/single-instance-{}.lock", *dir, key);
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path, std::strerror(errno)));
    flock(lock, LOCK_EX);
    leave_if_handed_over();
    unlink(path.c_str());  // stale socket of an earlier run
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GSocketService* service = g_socket_service_new();
    GError* error = nullptr;
    const mode_t old_mask = umask(077);
    bool bound = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                               G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    umask(old_mask);
    g_object_unref(address);
    close(lock);
    if (!bound) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      g_object_unref(service);
      return std::unexpected(fmt::format("cannot listen on {}: {}", path, message));
    }
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), (new Listener{app, callback}));
    g_socket_service_start(service);
    SERVICE = service;
    SOCKET_PATH = path;
    return {};  // the service lives as long as the process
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
