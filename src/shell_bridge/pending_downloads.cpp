/*
 * Follows a download from start to finish and tells the pages how it ended. The start stores the
 * destination under the URL; the finish takes that entry out, prefers the event's own path over
 * it, and emits the payload after the lock is released. PENDING is the state shared between the
 * two events.
 */
#include "shell_bridge/pending_downloads.hpp"

#include <glib.h>

#include <filesystem>

#include "base/panic_guard.hpp"

namespace shell_bridge {

namespace pending_downloads {
panic_guard::Mutex<std::map<std::string, std::string>> PENDING;
}  // namespace pending_downloads

nlohmann::ordered_json download_finished_payload(const std::optional<std::string>& path, bool success) {
  nlohmann::ordered_json payload;
  std::string file_name;
  if (path) {
    const std::string last = std::filesystem::path(*path).filename().string();
    // A file name on disk can hold any bytes, so invalid UTF-8 is replaced here; /tmp/a.pdf gives
    // a.pdf, and no path gives an empty name.
    g_autofree gchar* text = g_utf8_make_valid(last.data(), static_cast<gssize>(last.size()));
    file_name = text;
  }
  payload["fileName"] = file_name;
  payload["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  payload["success"] = success;
  return payload;
}

bool handle_download(const shell::AppHandle& app, shell::DownloadEvent& event) {
  return panic_guard::catch_unwind_or("shell download handler", true, [&]() -> bool {
    if (event.kind == shell::DownloadEvent::Kind::Started) {
      auto pending = panic_guard::lock_recovered(pending_downloads::PENDING, "record pending download");
      (*pending)[event.url] = event.path.value_or(std::string());
      return true;
    }
    std::optional<std::string> recorded;
    {
      auto pending = panic_guard::lock_recovered(pending_downloads::PENDING, "take pending download");
      if (auto it = pending->find(event.url); it != pending->end()) {
        // An empty entry means the start had no path; it counts as none, so the payload can carry
        // null instead of an empty string.
        if (!it->second.empty()) recorded = it->second;
        pending->erase(it);
      }
    }
    const std::optional<std::string> saved = event.path ? event.path : recorded;
    try {
      app.emit_serialized("shell-download-finished",
                          shell::page_json(download_finished_payload(saved, event.success)));
    } catch (...) {
      // A page that cannot be told misses the event; the download itself is done.
    }
    return true;
  });
}

}  // namespace shell_bridge
