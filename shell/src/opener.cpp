// The opener program, started without a shell and reaped by the main loop.
#include "shell/opener.hpp"

#include <glib.h>

namespace shell::opener {

std::expected<void, std::string> open_url(const std::string& url) {
  // "--" is not understood by xdg-open; an address that looks like an option is refused instead.
  if (!url.empty() && url[0] == '-') return std::unexpected(std::string("an address may not start with '-'"));
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
    std::string reason = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

}  // namespace shell::opener
