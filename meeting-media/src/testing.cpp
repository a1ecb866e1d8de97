// Test builds only (see CMakeLists.txt).
#include "testing.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/sources/scripted.hpp"
#include "worker/testing.hpp"

namespace mm::testing {
namespace {

// "media_watchdog_start=1500,...": each named deadline of the watchdog set; other names ignored.
worker::WatchdogDeadlines parse_watchdog(std::string_view text) {
  // Starts from the deadlines in force, so a name missing from the text keeps its value.
  worker::WatchdogDeadlines deadlines = worker::watchdog_deadlines();
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // Moves past this item before it is checked, so the continue below cannot loop forever; the
    // last item has no comma and leaves an empty rest.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, equals);
    // strtoull needs a terminated string, which a view does not promise, hence the copy.
    // "media_watchdog_stop=500" gives 500, and a value without digits gives 0.
    const std::uint64_t ms = std::strtoull(std::string(item.substr(equals + 1)).c_str(), nullptr, 10);
    if (name == "media_watchdog_start") deadlines.start_ms = ms;
    if (name == "media_watchdog_stop") deadlines.stop_ms = ms;
    if (name == "media_watchdog_stall") deadlines.engine_stall_ms = ms;
    if (name == "media_watchdog_grace") deadlines.pause_grace_ms = ms;
  }
  return deadlines;
}

}  // namespace

void apply_environment() {
  for (const bool system : {false, true}) {
    const char* script = std::getenv(system ? "TOVRANE_TEST_SYSTEM_SOURCE" : "TOVRANE_TEST_MIC_SOURCE");
    // A variable set to an empty text counts as unset.
    if (script && *script) sources::testing::set_script(system, script);
  }
  // Text without digits parses as 0, which means no hang.
  if (const char* hang = std::getenv("TOVRANE_TEST_LOOP_HANG_MS"))
    worker::testing::set_loop_hang(std::chrono::milliseconds(std::strtoull(hang, nullptr, 10)));
  if (const char* watchdog = std::getenv("TOVRANE_TEST_TIMERS"))
    worker::testing::set_watchdog_deadlines(parse_watchdog(watchdog));
}

}  // namespace mm::testing
