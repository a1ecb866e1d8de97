#include "tray/tray.hpp"

namespace tray {
namespace {
constexpr const char* MAIN_WINDOW = "main";
}  // namespace

void show_main_window(const shell::AppHandle& app) {
  app.show_window(MAIN_WINDOW);
  app.focus_window(MAIN_WINDOW);
}

void update_prevent_sleep_item(const shell::AppHandle&, bool, const std::optional<std::string>&) {}

}  // namespace tray
