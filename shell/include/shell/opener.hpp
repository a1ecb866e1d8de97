// The opener: hands an address to the desktop's opener program (`xdg-open`, found on PATH),
// which starts the user's default handler. Returns once the opener has started; its exit
// status is not looked at, and the child is reaped by the main loop. Any thread.
#pragma once

#include <expected>
#include <string>

namespace shell::opener {

// Fails with the reason when the opener cannot be started.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace shell::opener
