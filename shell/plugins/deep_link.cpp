// Deep links: registers the app as the desktop's handler of its URL schemes with a desktop
// entry (desktop_entry.hpp), and remembers a scheme URL passed on the command line.
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <glib.h>

#include "desktop_entry.hpp"
#include "plugin_util.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

std::mutex CURRENT_MUTEX;
std::string CURRENT;
std::vector<std::string> SCHEMES;  // set once, when the plug-in is built
std::string TARGET_WINDOW;

// The first argument that is a URL of one of our schemes.
std::optional<std::string> deep_link_in(const std::vector<std::string>& argv, std::size_t from) {
  for (std::size_t i = from; i < argv.size(); ++i)
    for (const auto& scheme : SCHEMES)
      if (argv[i].rfind(scheme + ":", 0) == 0) return argv[i];
  return std::nullopt;
}

// Makes this program the desktop's handler of `schemes`: the entry, and the default where none is set.
// Problems are warnings: the program runs as well without the handler.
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
    return;
  }
  if (*outcome == DesktopEntryOutcome::LeftAlone) {
    warn(fmt::format("Desktop entry {} left as it is: {}",
                     quoted(fmt::format("{}/{}.desktop", folder, app.context().identity.identifier)), why));
    return;
  }
  // An entry alone makes no default: openers ask the desktop's settings which entry handles a
  // scheme. Claimed only where nothing else is the default.
  for (const auto& scheme : schemes) {
    // Another default (the user's choice) is kept without a word.
    const auto claimed = claim_default_handler(app.context().identity, scheme);
    if (!claimed)
      warn(fmt::format("Links of {}: are not handed to this program: {}", scheme, claimed.error()));
  }
}

}  // namespace

std::string current_deep_link() {
  std::lock_guard lock(CURRENT_MUTEX);
  return CURRENT;
}

void deliver_deep_links(const AppHandle& app, const std::vector<std::string>& argv) {
  const auto url = deep_link_in(argv, 0);
  if (!url) return;
  {
    std::lock_guard lock(CURRENT_MUTEX);
    CURRENT = *url;
  }
  if (!TARGET_WINDOW.empty()) app.emit_to(TARGET_WINDOW, DEEP_LINK_EVENT, Json::array({*url}));
}

Plugin deep_link(std::vector<std::string> schemes, std::vector<std::string> argv, std::string target_window) {
  Plugin plugin;
  plugin.name = "deep-link";
  SCHEMES = std::move(schemes);
  TARGET_WINDOW = std::move(target_window);
  plugin.on_build = [argv = std::move(argv)](AppHandle& app) -> std::expected<void, std::string> {
    if (auto url = deep_link_in(argv, 1)) {
      std::lock_guard lock(CURRENT_MUTEX);
      CURRENT = *url;
    }
    register_scheme_handler(app, SCHEMES);
    return {};
  };
  return plugin;
}

}  // namespace shell::plugins
