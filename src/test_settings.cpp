// Test builds only (see CMakeLists.txt).
#include "test_settings.hpp"

#include <chrono>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/token_keyring.hpp"
#include "composer_screenshot/composer_screenshot.hpp"
#include "microphone_detection/detector.hpp"
#include "node/supervisor/attempt.hpp"
#include "node/supervisor/watchdog.hpp"
#include "node/supervisor/stop.hpp"
#include "shell_bridge/print_dialog.hpp"
#include "meeting_media_host/session.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "update/install/finish.hpp"

namespace test_settings {

namespace {

using std::chrono::milliseconds;

// An unset variable and an empty one look the same to callers. The view points into the process
// environment and holds only while that variable is not changed.
std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// The value of `name` in TOVRANE_TEST_TIMERS ("name=ms,name=ms"); none when it is absent or
// not a whole number of milliseconds.
std::optional<milliseconds> timer(std::string_view name) {
  std::string_view rest = environment("TOVRANE_TEST_TIMERS");
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // For "a=1,b=2" the comma is at 3: the item is "a=1" and the rest "b=2". In the last item no
    // comma is found, so it takes all the text and the rest becomes empty, which ends the loop.
    const auto item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = item.find('=');
    // Items without '=' and those of other names are passed over. The first item with the name
    // decides, even if its value turns out malformed.
    if (eq == std::string_view::npos || item.substr(0, eq) != name) continue;
    const auto digits = item.substr(eq + 1);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // Both tests are needed: "" gives an error code, while "250ms" parses as 250 but stops before
    // the end.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return milliseconds(ms);
  }
  return std::nullopt;
}

void apply_timers() {
  // Pairs each timer name with the setter of the module that owns the value. A setter is called
  // only when its timer was given, so the other modules keep their own defaults. A new timer needs
  // a row here to take effect.
  const std::pair<std::string_view, void (*)(milliseconds)> ROUTES[] = {
      {"http_deadline", node::testing::set_http_deadline},
      {"watchdog_interval", node::testing::set_watchdog_interval},
      {"watchdog_restart_delay", node::testing::set_watchdog_restart_delay},
      {"term_grace", node::testing::set_term_grace},
      {"screenshot_deadline", composer_screenshot::testing::set_tool_deadline},
      {"print_job_limit", shell_bridge::testing::set_print_job_limit},
      {"reload_window", shell::testing::set_reload_window},
      {"instance_wait", shell::plugins::testing::set_instance_wait},
      {"instance_connection_deadline", shell::plugins::testing::set_connection_deadline},
      {"media_startup", meeting_media_host::testing::set_startup_deadline},
      {"heavy_task_deadline", shell::testing::set_heavy_task_deadline},
      {"keyring_answer", token::keyring::testing::set_answer_bound},
      {"call_detector_cycle", microphone_detection::testing::set_cycle_pause},
  };
  for (const auto& [name, set] : ROUTES)
    if (auto value = timer(name)) set(*value);
}

}  // namespace

StartOptions apply(const std::vector<std::string>& args) {
  StartOptions options;
  for (const std::string_view arg : args) {
    // The number is the length of the prefix, 16 characters here, 19 and 20 below; it must change
    // together with the text. When an option is repeated, the last one wins.
    if (arg.starts_with("--test-main-url=")) options.main_url = std::string(arg.substr(16));
    if (arg.starts_with("--test-overlay-url=")) options.overlay_url = std::string(arg.substr(19));
    if (arg == "--test-no-server") options.no_server = true;
    if (arg == "--test-stall-at-exit") options.stall_at_exit = true;
    if (arg.starts_with("--test-print-export="))
      shell_bridge::testing::set_print_export_dir(std::string(arg.substr(20)));
  }
  // Done after the loop, so the order of the arguments does not matter.
  if (options.main_url) options.no_server = true;

  apply_timers();
  // An empty value leaves the module's own choice in place, here and for the two variables below.
  if (auto tool = environment("TOVRANE_TEST_SCREENSHOT_TOOL"); !tool.empty())
    composer_screenshot::testing::set_capture_tool(std::string(tool));
  if (auto runtime = environment("TOVRANE_TEST_USER_RUNTIME"); !runtime.empty())
    shell::plugins::testing::set_user_runtime_dir(std::string(runtime));
  if (auto image = environment("TOVRANE_TEST_COMPLETED_DOWNLOAD"); !image.empty())
    update::testing::set_completed_download(std::string(image));
  return options;
}

}  // namespace test_settings
