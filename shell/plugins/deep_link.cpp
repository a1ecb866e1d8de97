// Deep links: registers the app as the desktop's handler of its URL schemes with a .desktop
// file, and remembers a scheme URL passed on the command line.
#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "plugin_util.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

std::mutex CURRENT_MUTEX;
std::string CURRENT;

// Quotes an argument for the Exec key of a desktop entry.
std::string exec_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void install_desktop_entry(const AppHandle& app, const std::vector<std::string>& schemes) {
  const std::string exe = detail::exe_dir();
  if (exe.empty()) return;
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return;
  buffer[n] = '\0';
  const auto& identity = app.context().identity;
  std::string mime;
  for (const auto& scheme : schemes) mime += fmt::format("x-scheme-handler/{};", scheme);
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nComment={}\nExec={} %u\nTerminal=false\n"
      "NoDisplay=true\nMimeType={}\n",
      identity.product_name, identity.description, exec_quote(buffer), mime);
  const std::string folder = std::string(g_get_user_data_dir()) + "/applications";
  const std::string path = fmt::format("{}/{}.desktop", folder, identity.identifier);
  gchar* existing = nullptr;
  if (g_file_get_contents(path.c_str(), &existing, nullptr, nullptr)) {
    const bool same = entry == existing;
    g_free(existing);
    if (same) return;
  }
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return;  // e.g. a read-only home: no handler
  (void)replace_file(path, entry, 0644);
}

}  // namespace

std::string current_deep_link() {
  std::lock_guard lock(CURRENT_MUTEX);
  return CURRENT;
}

Plugin deep_link(std::vector<std::string> schemes, std::vector<std::string> argv) {
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.on_build = [schemes = std::move(schemes), argv = std::move(argv)](AppHandle& app)
      -> std::expected<void, std::string> {
    for (size_t i = 1; i < argv.size(); ++i) {
      for (const auto& scheme : schemes) {
        if (argv[i].rfind(scheme + ":", 0) == 0) {
          std::lock_guard lock(CURRENT_MUTEX);
          CURRENT = argv[i];
        }
      }
    }
    install_desktop_entry(app, schemes);
    return {};
  };
  return plugin;
}

}  // namespace shell::plugins
