// Opening addresses and files with the desktop's handlers, and showing an item in the file
// manager. Nothing here blocks the main loop: the call is answered when the desktop has
// answered (the handler started, or the file manager replied within its time limit).
#include <gio/gio.h>

#include <fmt/format.h>

#include "operation.hpp"
#include "shell/gobject_ref.hpp"
#include "shell/try.hpp"

namespace shell::detail {
namespace {

constexpr int FILE_MANAGER_TIMEOUT_MS = 5000;

struct Pending {
  Responder responder;
  std::string what;  // the address or path, for the error text
  std::string fallback_uri;  // reveal: the parent folder, opened when the file manager fails
};

void launch(std::unique_ptr<Pending> pending, const std::string& uri) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        g_autoptr(GError) error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          pending->responder.resolve(nullptr);
        } else {
          pending->responder.reject(fmt::format("failed to open {}: {}", pending->what, error->message));
        }
      },
      pending.release());
}

bool has_scheme(const std::string& url) {
  g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
  return scheme != nullptr;
}

OpResult open_url(OpCall& call) {
  const std::string url = TRY(call.args.text("url"));
  if (!has_scheme(url)) return std::unexpected(fmt::format("failed to open {}: not an address", url));
  launch(std::make_unique<Pending>(Pending{call.responder, url, {}}), url);
  return std::nullopt;
}

// The shell's own open takes only web, mail and phone addresses.
OpResult shell_open(OpCall& call) {
  const std::string url = TRY(call.args.text("path"));
  g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
  const std::string s = scheme ? g_ascii_strdown(scheme, -1) : "";
  if (s != "http" && s != "https" && s != "mailto" && s != "tel")
    return std::unexpected(fmt::format("address not allowed: {}", url));
  launch(std::make_unique<Pending>(Pending{call.responder, url, {}}), url);
  return std::nullopt;
}

OpResult reveal_item_in_dir(OpCall& call) {
  const std::string path = TRY(call.args.text("path"));
  if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    return std::unexpected(fmt::format("failed to reveal {}: no such file or folder", path));
  const auto file = adopt(g_file_new_for_path(path.c_str()));
  g_autofree char* uri = g_file_get_uri(file.get());
  const auto parent = adopt(g_file_get_parent(file.get()));
  g_autofree char* parent_uri = parent ? g_file_get_uri(parent.get()) : g_strdup(uri);
  auto pending = std::make_unique<Pending>(Pending{call.responder, path, parent_uri});

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    launch(std::move(pending), parent_uri);
    return std::nullopt;
  }
  const char* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, FILE_MANAGER_TIMEOUT_MS, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                           g_autoptr(GVariant) reply =
                               g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply != nullptr) {
                             pending->responder.resolve(nullptr);
                             return;
                           }
                           const std::string fallback = pending->fallback_uri;
                           launch(std::move(pending), fallback);
                         },
                         pending.release());
  g_object_unref(bus);
  return std::nullopt;
}

constexpr Operation OPERATIONS[] = {
    {"opener|open_url", open_url},
    {"opener|reveal_item_in_dir", reveal_item_in_dir},
    {"shell|open", shell_open},
};

}  // namespace

std::span<const Operation> opener_operations() {
  return OPERATIONS;
}

}  // namespace shell::detail
