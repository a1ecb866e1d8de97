#include "shell/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "shell/dbus_call.hpp"

namespace shell::opener {
namespace {

// A file manager that takes longer than this to accept the request is treated as absent.
constexpr std::chrono::milliseconds SHOW_ITEMS_TIMEOUT{5000};

void finish(const Done& done, std::expected<void, std::string> outcome) {
  if (done) done(std::move(outcome));
}

struct Reveal {
  std::string item_uri;
  std::string folder_uri;
  Done done;
};

// Runs in the handler's process before it starts: no signal blocked (the program keeps its
// exit signals blocked in every thread, and GIO's threads all of them), and a session of its
// own, so that what the user opened outlives the program and a signal to the program's process
// group (Ctrl+C in its terminal) never reaches it.
void as_own_program(gpointer) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
}

// Why an address has no handler. GIO answers a scheme that no program handles with the error
// of its fallback, reading the address as a file ("Operation not supported"); the user is told
// what is missing instead.
std::string no_handler(const std::string& uri, const GError* error) {
  g_autofree gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) || scheme == nullptr ||
      g_ascii_strcasecmp(scheme, "file") == 0)
    return error->message;
  if (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0)
    return "no program is set up to open web pages (no web browser is installed, or none is the default)";
  constexpr std::size_t SHOWN = 32;  // a scheme is short; a longer one is not repeated whole
  const std::string name = std::strlen(scheme) <= SHOWN ? scheme : std::string(scheme, SHOWN) + "…";
  return fmt::format("no program is set up to open {}: addresses", name);
}

std::expected<void, std::string> launch_with(GAppInfo* app, const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  GList uris{.data = const_cast<char*>(uri.c_str()), .next = nullptr, .prev = nullptr};
  const bool launched = G_IS_DESKTOP_APP_INFO(app)
                            ? g_desktop_app_info_launch_uris_as_manager(
                                  G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                  as_own_program, nullptr, nullptr, nullptr, &error)
                            : g_app_info_launch_uris(app, &uris, nullptr, &error);
  if (!launched) return std::unexpected(std::string(error->message));
  return {};
}

}  // namespace

void open_uri(const std::string& uri, Done done) {
  struct Request {
    std::string uri;
    Done done;
  };
  g_autoptr(GFile) file = g_file_new_for_uri(uri.c_str());
  g_file_query_default_handler_async(
      file, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GAppInfo) app = g_file_query_default_handler_finish(G_FILE(source), result, &error);
        finish(request->done,
               app ? launch_with(app, request->uri) : std::unexpected(no_handler(request->uri, error)));
      },
      new Request{uri, std::move(done)});
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GFile) file = g_file_new_for_uri(uri.c_str());
  g_autoptr(GAppInfo) app = g_file_query_default_handler(file, nullptr, &error);
  if (!app) return std::unexpected(no_handler(uri, error));
  return launch_with(app, uri);
}

std::string file_uri(std::string_view path) {
  g_autoptr(GFile) file = g_file_new_for_path(std::string(path).c_str());
  g_autofree gchar* uri = g_file_get_uri(file);
  return uri;
}

void reveal(const std::string& path, Done done) {
  g_autoptr(GFile) item = g_file_new_for_path(path.c_str());
  g_autoptr(GFile) parent = g_file_get_parent(item);
  g_autofree gchar* item_uri = g_file_get_uri(item);
  g_autofree gchar* folder_uri = g_file_get_uri(parent != nullptr ? parent : item);
  auto request = std::make_shared<Reveal>(Reveal{item_uri, folder_uri, std::move(done)});
  const char* uris[] = {request->item_uri.c_str(), nullptr};
  // Not NO_AUTO_START: that would miss a file manager started on demand; the time-out bounds the
  // wait instead.
  dbus::call_session({.destination = "org.freedesktop.FileManager1",
                      .path = "/org/freedesktop/FileManager1",
                      .interface = "org.freedesktop.FileManager1",
                      .method = "ShowItems",
                      .parameters = g_variant_new("(^ass)", uris, ""),
                      .flags = G_DBUS_CALL_FLAGS_NONE,
                      .timeout = SHOW_ITEMS_TIMEOUT},
                     nullptr, [request](const dbus::Reply& reply) {
                       if (reply) {
                         finish(request->done, {});
                       } else {
                         open_uri(request->folder_uri, std::move(request->done));
                       }
                     });
}

}  // namespace shell::opener
