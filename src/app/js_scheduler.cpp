/*
 * Asks the local server to stop its scheduler with one time-limited POST and reports each outcome
 * on the console without passing it back, so run_cleanup goes on to end the server either way.
 */
#include "app/js_scheduler.hpp"

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "app/navigation.hpp"
#include "base/console.hpp"

namespace js_scheduler {

std::string scheduler_stop_url() {
  return fmt::format("{}/api/scheduled-jobs/internal/scheduler", navigation::server_url());
}

void stop_scheduler_at(const std::string& url, std::chrono::milliseconds timeout) {
  auto answer = http::post_local(url, "", "", timeout);
  if (!answer) {
    if (answer.error().no_client) {
      console::out("⚠️ Failed to build HTTP client for scheduler stop: {}", answer.error().text);
    } else {
      console::out("⚠️ Failed to stop scheduler via API: {}", answer.error().text);
    }
    // Without an answer there is no status to read below.
    return;
  }
  // Any 2xx counts as stopped: 204 passes, 302 is reported.
  if (answer->status < 200 || answer->status > 299) {
    console::out("⚠️ Scheduler stop returned status: {}{}{}", answer->status,
                 answer->reason().empty() ? "" : " ", answer->reason());
  } else {
    console::out("✅ Local scheduler stopped via API");
  }
}

void stop_js_scheduler() {
  stop_scheduler_at(scheduler_stop_url(), std::chrono::seconds(2));
}

}  // namespace js_scheduler
