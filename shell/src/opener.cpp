#include "shell/opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace shell::opener {
namespace {

// A file manager that takes longer than this to accept the request is treated as absent.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 5000;

void finish(const Done& done, std::expected<void, std::string> outcome) {
  if (done) done(std::move(outcome));
}

struct Reveal {
  std::string item_uri;
  std::string folder_uri;
  Done done;
};

void open_folder(std::unique_ptr<Reveal> reveal) {
  open_uri(reveal->folder_uri, std::move(reveal->done));
}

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
  auto request = std::make_unique<Reveal>(Reveal{item_uri, folder_uri, std::move(done)});
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
        g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) {
          open_folder(std::move(reveal));
          return;
        }
        const char* uris[] = {reveal->item_uri.c_str(), nullptr};
        // Not NO_AUTO_START: that would miss a file manager started on demand; the time-out
        // bounds the wait instead.
        g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer data) {
                                 std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
                                 g_autoptr(GVariant) reply =
                                     g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                                 if (reply != nullptr) {
                                   finish(reveal->done, {});
                                 } else {
                                   open_folder(std::move(reveal));
                                 }
                               },
                               reveal.release());
      },
      request.release());
}

}  // namespace shell::opener
