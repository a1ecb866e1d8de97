/*
 * Builds the address of the local server's power endpoint and posts a ready-made JSON body there.
 * The caller gets no result back: a transport error, a status outside 2xx and a success each end
 * in one console line.
 */
#include "power/power_report.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "core/http_client.hpp"
#include "core/server_origin.hpp"

namespace power {
namespace {

constexpr std::chrono::milliseconds REPORT_TIMEOUT{2000};

}  // namespace

std::string power_event_url() {
  return fmt::format("{}/api/native/power/internal", server_origin::APP_ORIGIN);
}

void post_power_event(const std::string& url, std::string_view event, const std::string& body) {
  auto answer = http::post_local(url, body, "application/json", REPORT_TIMEOUT);
  if (!answer) {
    if (answer.error().no_client) {
      console::out("⚠️ Failed to build HTTP client for power event: {}", answer.error().text);
    } else {
      console::out("⚠️ Failed to report power event '{}': {}", event, answer.error().text);
    }
    return;
  }
  // Both ends are inclusive: 204 counts as reported, 304 does not.
  if (answer->status < 200 || answer->status > 299) {
    console::out("⚠️ Power event '{}' report returned status: {}{}{}", event, answer->status,
                 answer->reason().empty() ? "" : " ", answer->reason());
  } else {
    console::out("✅ Power event '{}' reported to Node", event);
  }
}

}  // namespace power
