// Settings panes: the desktop's own settings program opened on the page that matches a pane
// name. The pane name only selects a row of the table below; what reaches the child's argv
// is the table's fixed text, never the page's.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"
#include "permissions/permissions.hpp"

namespace permissions {
namespace {

struct Pane {
  std::string_view name;
  std::string_view gnome_panel;  // gnome-control-center's panel
  std::string_view kde_module;   // systemsettings' module
};

constexpr std::array<Pane, 7> PANES = {{
    {"Notifications", "notifications", "kcm_notifications"},
    {"Privacy_AllFiles", "applications", "kcm_flatpak"},
    {"Privacy_Microphone", "microphone", "kcm_pulseaudio"},
    {"Privacy_ScreenCapture", "applications", "kcm_flatpak"},
    {"Privacy_Accessibility", "universal-access", "kcm_access"},
    {"Privacy_Notifications", "notifications", "kcm_notifications"},
    {"Privacy_FilesAndFolders", "applications", "kcm_flatpak"},
}};

// The full path of an executable `name` on PATH.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = fmt::format("{}/{}", dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool desktop_is_kde() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop != nullptr && std::string_view(desktop).find("KDE") != std::string_view::npos;
}

struct Launch {
  std::string program;
  std::string argument;
};

// GNOME's program first, unless the session is KDE's.
std::optional<Launch> settings_launch(const Pane& pane) {
  auto gnome = find_on_path("gnome-control-center");
  auto kde = find_on_path("systemsettings");
  if (kde && (desktop_is_kde() || !gnome)) return Launch{*kde, std::string(pane.kde_module)};
  if (gnome) return Launch{*gnome, std::string(pane.gnome_panel)};
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> open_system_settings(std::string_view pane_name) {
  return panic_guard::catch_unwind_result("open_system_settings", [&]() -> std::expected<void, std::string> {
    const Pane* pane = nullptr;
    for (const Pane& p : PANES) {
      if (p.name == pane_name) pane = &p;
    }
    if (pane == nullptr) return std::unexpected(fmt::format("Unknown settings pane: {}", pane_name));

    auto launch = settings_launch(*pane);
    if (!launch) {
      return std::unexpected(std::string(
          "Failed to open System Settings: no desktop settings program (gnome-control-center or systemsettings) on PATH"));
    }
    process::SpawnOptions options;
    options.program = launch->program;
    options.args = {launch->argument};
    options.in = process::Stdio::null;
    options.out = process::Stdio::null;
    options.err = process::Stdio::null;
    auto child = process::spawn(options);
    if (!child) return std::unexpected(fmt::format("Failed to open System Settings: {}", child.error()));

    // The settings window lives as long as the user keeps it open; a waiter thread reaps it
    // then, so no finished child is left behind.
    auto waiter = threads::spawn_thread("settings child waiter", [owned = std::move(*child)]() mutable {
      if (auto status = owned.wait(); !status) {
        logging::get("permissions")->warn("[Permissions] Settings program wait failed: {}", status.error());
      }
    });
    if (!waiter) {
      logging::get("permissions")
          ->warn("[Permissions] Settings program will not be reaped: {}", waiter.error());
    }
    return {};
  });
}

}  // namespace permissions
