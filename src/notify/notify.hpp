// Desktop notifications through the session's notification server (libnotify). Each one
// carries one "default" action holding the page's data entries; when the user acts on it, the
// main window comes to the front and the pages hear `notification-clicked` with exactly those
// entries. Title and body are sent escaped, since servers read them as markup. Each one carries
// the app's icon and names its desktop entry.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace notify {

using DataEntries = std::vector<std::pair<std::string, std::string>>;

// Shows one notification; the server's error text when it cannot be shown. Main thread.
std::expected<void, std::string> send_notification(const shell::AppHandle& app, const std::string& title,
                                                   const std::string& body, bool request_permission,
                                                   const DataEntries& data);

// Installs the click handler once: actions on notifications sent from now on reach `app`.
void report_clicks(const shell::AppHandle& app);

}  // namespace notify
