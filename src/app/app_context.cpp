#include "app/app_context.hpp"

#include <array>

#include "commands/table.hpp"
#include "shell/menu.hpp"

namespace app_context {

namespace {

// Every command of the page command table: the table is the one list of names.
const std::array<std::string_view, commands::COMMAND_COUNT>& main_command_names() {
  static const auto names = [] {
    std::array<std::string_view, commands::COMMAND_COUNT> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = commands::table()[i].name;
    return out;
  }();
  return names;
}

constexpr std::array<std::string_view, 1> OVERLAY_COMMANDS = {"get_host_os"};

// Policy for the application's own local content; the local web server's pages bring their own.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self' http://127.0.0.1:3415 http://localhost:3415; "
    "connect-src 'self' http://127.0.0.1:3415 http://localhost:3415 ws://127.0.0.1:3415 "
    "ws://localhost:3415 https:; "
    "img-src 'self' data: blob: http://127.0.0.1:3415 http://localhost:3415 https:; "
    "style-src 'self' 'unsafe-inline' http://127.0.0.1:3415 http://localhost:3415; "
    "script-src 'self' http://127.0.0.1:3415 http://localhost:3415; "
    "font-src 'self' data: http://127.0.0.1:3415 http://localhost:3415";

std::vector<std::string> to_strings(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace

std::span<const std::string_view> main_window_commands() {
  return main_command_names();
}
std::span<const std::string_view> overlay_commands() {
  return OVERLAY_COMMANDS;
}

std::expected<shell::Context, std::string> build() {
  shell::Context context;
  context.identity = {"Tovrane", "0.6.17", "com.tovrane.app",
                      "Tovrane AI Assistant - Your Personal Productivity Tool"};

  const shell::WindowConfig main{.label = "main",
                                 .title = "Tovrane",
                                 .url = "about:blank",
                                 .width = 1280,
                                 .height = 800,
                                 .min_width = 768,
                                 .min_height = 600,
                                 .hidden_title = true,
                                 .create = false};  // built by shell_bridge::create_main_window
  const shell::WindowConfig overlay{.label = "meeting-recording-overlay",
                                    .title = "Tovrane",
                                    .url = "about:blank",
                                    .width = 540,
                                    .height = 150,
                                    .visible = false,
                                    .transparent = true,
                                    .always_on_top = true};

  context.windows = {main, overlay};
  context.content_security_policy = std::string(CONTENT_SECURITY_POLICY);

  const std::vector<std::string> origins = {std::string(APP_ORIGIN), std::string(APP_ORIGIN_LOCALHOST)};
  auto main_commands = to_strings(main_command_names());
#ifdef TOVRANE_TEST_BUILD
  main_commands.emplace_back(TEST_ECHO_COMMAND);
#endif
  // Of the shell's own operations, pages reach only events: every window's pages may listen.
  // The debug windows get no program command.
  const std::string listen(shell::LISTEN_OPERATION);
  main_commands.push_back(listen);
  // Menus that the main window's pages build and pop up; their choices reach the menu handler.
  main_commands.emplace_back(shell::menu::PAGE_MENU_NEW);
  main_commands.emplace_back(shell::menu::PAGE_MENU_POPUP);
  auto overlay_commands = to_strings(OVERLAY_COMMANDS);
  overlay_commands.push_back(listen);
  context.capabilities = {
      {"main-capability", {"main"}, origins, std::move(main_commands)},
      {"overlay-capability", {"meeting-recording-overlay"}, origins, std::move(overlay_commands)},
      {"agent-debug-capability", {"agent-debug"}, origins, {listen}},
      {"connector-events-capability", {"connector-events"}, origins, {listen}},
  };
  return context;
}

}  // namespace app_context
