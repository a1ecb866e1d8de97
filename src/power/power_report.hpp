// The power report's HTTP request: one POST of a JSON body with a 2 s bound on the whole
// request; the outcome is printed, never retried.
#pragma once

#include <string>
#include <string_view>

namespace power {

// "{server}/api/native/power/internal".
std::string power_event_url();

// Posts `body` to `url` and prints the outcome for `event`.
void post_power_event(const std::string& url, std::string_view event, const std::string& body);

}  // namespace power
