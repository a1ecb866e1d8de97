/*
 * Decides which addresses the main window may open: everything until the application origin is
 * first seen, then everything but the loading page copy. That first sighting flips a one-way flag
 * and deletes the copy.
 */
#include "shell_bridge/navigation_guard.hpp"

#include <glib.h>

#include <system_error>

#include "shell/context.hpp"

namespace shell_bridge {

bool names_local_file(const std::string& url, const std::filesystem::path& path) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  if (scheme == nullptr || g_ascii_strcasecmp(scheme, "file") != 0) return false;

  g_autofree gchar* host = nullptr;
  g_autofree gchar* filename = g_filename_from_uri(url.c_str(), &host, nullptr);
  if (filename == nullptr || (host != nullptr && g_ascii_strcasecmp(host, "localhost") != 0)) return false;
  return std::filesystem::path(filename) == path;  // compared component by component
}

bool NavigationGuard::allow(const std::string& url) {
  if (shell::origin_of(url) == app_origin) {
    // exchange() lets a single caller see false, so the deletion runs once; ec takes any failure,
    // which therefore never blocks the navigation.
    if (!app_reached.exchange(true)) {
      std::error_code ec;
      std::filesystem::remove(loading_copy, ec);
      // The copy's private folder goes with it (only when empty).
      std::filesystem::remove(loading_copy.parent_path(), ec);
    }
    return true;
  }
  if (!app_reached.load()) return true;
  return !names_local_file(url, loading_copy);
}

}  // namespace shell_bridge
