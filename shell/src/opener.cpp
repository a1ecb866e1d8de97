#include "shell/opener.hpp"

#include <gio/gio.h>

#include <chrono>
#include <memory>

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

}  // namespace

void open_uri(const std::string& uri, Done done) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        g_autoptr(GError) error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          finish(*done, {});
        } else {
          finish(*done, std::unexpected(std::string(error->message)));
        }
      },
      new Done(std::move(done)));
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(std::string(error->message));
  return {};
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
