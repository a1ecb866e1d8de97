/*
 * Asks the session bus's file manager to show an item, and opens the parent folder when the bus
 * cannot be reached or the call fails. The work is a chain of callbacks: reveal computes both
 * locations and requests the bus, bus_ready sends the call, and show_items_done looks at the
 * outcome. One Reveal travels along the chain; each step takes ownership, then hands it on or
 * frees it.
 */
#include "files/file_manager_dbus.hpp"

#include <gio/gio.h>

#include <memory>

#include "base/logging.hpp"
#include "files/file_ops.hpp"
#include "files/gio.hpp"

namespace files::file_manager {
namespace {

// A file manager that takes longer than this to accept the request is treated as absent.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 5000;

struct Reveal {
  std::string item_uri;
  std::string parent_path;
};

void open_parent(const Reveal& reveal) {
  if (auto opened = gio::open_uri_detached(gio::file_uri(reveal.parent_path)); !opened)
    logging::get("files")->warn("The folder of the item could not be opened: {}", opened.error());
}

void show_items_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // An error reply and a time-out both end here as a null reply; the content of a good one is not
  // needed.
  if (reply == nullptr) open_parent(*reveal);
}

void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    open_parent(*reveal);
    return;
  }
  // The null pointer ends the array for "^as", which copies the strings, so the array need not
  // outlive this function.
  const char* uris[] = {reveal->item_uri.c_str(), nullptr};
  // NO_AUTO_START would miss a file manager that starts on demand; the time-out bounds it.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr, show_items_done,
                         reveal.release());
}

}  // namespace

std::expected<void, std::string> reveal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(NUL_IN_PATH));
  g_autoptr(GFile) item = g_file_new_for_path(std::string(path).c_str());
  g_autoptr(GFile) parent = g_file_get_parent(item);
  g_autofree gchar* item_uri = g_file_get_uri(item);
  // The root has no parent, so revealing "/" falls back to "/" itself.
  g_autofree gchar* parent_path = g_file_get_path(parent != nullptr ? parent : item);
  auto request = std::make_unique<Reveal>(Reveal{item_uri, parent_path != nullptr ? parent_path : "/"});
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready, request.release());
  return {};
}

}  // namespace files::file_manager
