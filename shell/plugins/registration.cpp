// Plug-ins whose operations arrive with later work: they are registered by name so the
// registration order is kept, and each has its place for its operations.
#include <glib.h>

#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {
Plugin named(const char* name) {
  Plugin plugin;
  plugin.name = name;
  return plugin;
}
}  // namespace

Plugin shell_open() {
  return named("shell");
}
Plugin opener() {
  return named("opener");
}
Plugin file_system() {
  return named("fs");
}
Plugin dialog() {
  return named("dialog");
}
Plugin notification() {
  return named("notification");
}
Plugin global_shortcut() {
  return named("global-shortcut");
}

std::string display_backend() {
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if (x11 && *x11) return "x11";
  if (wayland && *wayland) return "wayland";
  return "";
}

}  // namespace shell::plugins
