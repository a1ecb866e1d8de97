// Privacy permissions as this machine answers them. Linux keeps no privacy database: each
// permission is "granted" when the thing it guards works here (a folder lists, an X11 display
// lets its root and keyboard be read, a PulseAudio source exists, a notification server owns
// its bus name), probed afresh on every call, each probe in a guarded scope that reads a
// failure as false. Requests have nothing to prompt for and answer what the probe finds.
//
// Everything here blocks for a bounded time (no probe waits longer than a couple of seconds);
// call it off the main thread. The two requests below are also awaited by the meeting
// recording host before it records.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace permissions {

// One entry of the permission list; JSON {"id","granted"} in that order.
struct PermissionState {
  std::string id;
  bool granted = false;
};
nlohmann::ordered_json to_json(const PermissionState& state);

// HOME, or "/tmp" when it is unset.
std::string home_dir();

// The user's folder for "Downloads", "Documents" or "Desktop": the one the desktop's
// user-dirs.dirs names (a translated name, or elsewhere), else that name in the home folder.
std::filesystem::path folder_path(std::string_view folder);

// Whether `folder` can be listed; false at once when `skip` holds `id`.
bool probe_folder(const std::set<std::string>& skip, std::string_view id,
                  const std::filesystem::path& folder);

// The nine entries, in their fixed order. `skip` may name folder ids to list as false
// without probing them.
std::expected<std::vector<PermissionState>, std::string> check_system_permissions(
    const std::optional<std::vector<std::string>>& skip);

std::expected<bool, std::string> request_folder_access(std::string_view folder);
std::expected<bool, std::string> request_microphone_access(const shell::AppHandle& app);
std::expected<bool, std::string> request_system_audio_access(const shell::AppHandle& app);
std::expected<bool, std::string> request_notification_access(const shell::AppHandle& app);
std::expected<bool, std::string> request_accessibility_access();
std::expected<bool, std::string> request_screen_recording_access();

// Accepts exactly the seven resettable service names; nothing is stored here to reset.
std::expected<void, std::string> reset_tcc_permission(std::string_view service);

// Opens the desktop settings page that matches a pane name, in the settings program found
// on PATH. The child is reaped by a waiter thread.
std::expected<void, std::string> open_system_settings(std::string_view pane);

// Success when the root window can be read; otherwise the text that asks for it.
std::expected<void, std::string> ensure_screen_recording_access();

// The probes of the list, one per permission, each guarded with fallback false.
bool probe_full_disk_access(const std::string& home);
bool probe_screen_recording();
bool probe_accessibility();
bool probe_microphone();
bool probe_system_audio();
bool probe_notifications();

}  // namespace permissions
