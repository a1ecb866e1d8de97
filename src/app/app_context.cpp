#include "app/app_context.hpp"

#include <array>

#include "base/embedded_file.hpp"
#include "commands/table.hpp"
#include "microphone_detection/detector.hpp"
#include "shell/operations.hpp"

TOVRANE_EMBED_FILE(tovrane_icon_png, "resources/icons/icon.png");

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
  context.identity = {"Tovrane", TOVRANE_VERSION, "com.tovrane.app",
                      "Tovrane AI Assistant - Your Personal Productivity Tool", "Office;Utility;"};
  context.default_window_icon_png = std::string(EMBEDDED(tovrane_icon_png));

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

  const std::vector<std::string> origins = {std::string(APP_ORIGIN)};
  auto main_commands = to_strings(main_command_names());
#ifdef TOVRANE_TEST_BUILD
  main_commands.emplace_back(TEST_ECHO_COMMAND);
#endif
  // The shell's own operations by grant set: the main window gets the full set, the overlay
  // what it needs to place itself, the windows that pages open the set for secondary windows
  // (and no program command).
  const auto add = [](std::vector<std::string>& to, std::vector<std::string> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  add(main_commands, shell::operations_granted_to("main"));
  auto overlay_commands = to_strings(OVERLAY_COMMANDS);
  add(overlay_commands, shell::operations_granted_to("overlay"));
  const auto child_operations = shell::operations_granted_to("child");
  context.capabilities = {
      {"main-capability", {"main"}, origins, std::move(main_commands)},
      {"overlay-capability", {"meeting-recording-overlay"}, origins, std::move(overlay_commands)},
      {"agent-debug-capability", {"agent-debug"}, origins, child_operations},
      {"connector-events-capability", {"connector-events"}, origins, child_operations},
  };
  // The call detector's snapshot is sent every cycle: documents that do not listen to it are
  // not woken for it.
  context.restated_events = {microphone_detection::SNAPSHOT_EVENT};
  context.file_scope = {"$HOME/.tovrane/**",
                        "$HOME/.agent/**",
                        "$HOME/.claude/**",
                        "$HOME/**",
                        "$HOME/Library/Messages/**",
                        "$HOME/Library/**",
                        "$DESKTOP/**",
                        "$DOWNLOAD/**",
                        "$DOCUMENT/**",
                        "$APPDATA/**",
                        "$TEMP/**",
                        "$RESOURCE/**",
                        "/**"};
  return context;
}

}  // namespace app_context
