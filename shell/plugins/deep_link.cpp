// Deep links: registers the app as the desktop's handler of its URL schemes with a desktop
// entry (desktop_entry.hpp), and remembers a scheme URL passed on the command line.
#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "desktop_entry.hpp"
#include "plugin_util.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

std::mutex CURRENT_MUTEX;
std::string CURRENT;

// Makes this program the desktop's handler of `schemes`. Problems are warnings: the program
// runs as well without the handler.
void register_scheme_handler(const AppHandle& app, const std::vector<std::string>& schemes) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer - 1)) return;  // unknown, or cut short
  const std::string program(buffer, static_cast<std::size_t>(n));
  const std::string folder = std::string(g_get_user_data_dir()) + "/applications";
  std::string why;
  auto outcome = install_desktop_entry(folder, app.context().identity, schemes, program, &why);
  if (!outcome) {
    warn(fmt::format("Desktop entry not written: {}", outcome.error()));
  } else if (*outcome == DesktopEntryOutcome::LeftAlone) {
    warn(fmt::format("Desktop entry {} left as it is: {}",
                     quoted(fmt::format("{}/{}.desktop", folder, app.context().identity.identifier)), why));
  }
}

}  // namespace

std::string current_deep_link() {
  std::lock_guard lock(CURRENT_MUTEX);
  return CURRENT;
}

Plugin deep_link(std::vector<std::string> schemes, std::vector<std::string> argv) {
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.on_build = [schemes = std::move(schemes),
                     argv = std::move(argv)](AppHandle& app) -> std::expected<void, std::string> {
    for (size_t i = 1; i < argv.size(); ++i) {
      for (const auto& scheme : schemes) {
        if (argv[i].rfind(scheme + ":", 0) == 0) {
          std::lock_guard lock(CURRENT_MUTEX);
          CURRENT = argv[i];
        }
      }
    }
    register_scheme_handler(app, schemes);
    return {};
  };
  return plugin;
}

}  // namespace shell::plugins
