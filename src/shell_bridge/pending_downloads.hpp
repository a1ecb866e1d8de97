// The main window's downloads: where each one is saved, and the page event when it finishes.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/poison_mutex.hpp"
#include "shell/app.hpp"

namespace shell_bridge {

namespace pending_downloads {
// URL text of a running download -> its destination path.
extern panic_guard::Mutex<std::map<std::string, std::string>> PENDING;
}  // namespace pending_downloads

// Payload of "shell-download-finished": {fileName, path, success}, in that order.
nlohmann::ordered_json download_finished_payload(const std::optional<std::string>& path, bool success);

// The download handler: records a started download (its destination is left as proposed) and
// reports a finished one to every window. Runs inside a guarded scope; answers allow.
bool handle_download(const shell::AppHandle& app, shell::DownloadEvent& event);

}  // namespace shell_bridge
