/*
 * Answers permission questions by trying the guarded thing itself, either listing a folder or
 * asking one of the functions in probes.hpp. check_system_permissions runs the probes one after
 * another and collects an entry for each, while a request function makes a single attempt and
 * returns its result as a bool. For requests, false means that the thing does not work here, and
 * the error side is kept for unknown names and for failures caught by panic_guard. No answer is
 * stored between calls, so the functions can be called in any order.
 */
#include "permissions/permissions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <glib.h>

#include "base/errno_message.hpp"
#include "base/dir_stream.hpp"
#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "permissions/probes.hpp"

namespace permissions {
namespace {

auto log() {
  return logging::get("permissions");
}

// check_system_permissions pairs these by index with "Downloads", "Documents" and "Desktop", so a
// new order here would put a folder's result under another folder's id. The same strings are what
// a skip list has to contain.
constexpr std::array<std::string_view, 3> FOLDER_IDS = {"macos:downloads", "macos:documents",
                                                        "macos:desktop"};

// Matched whole and case-sensitively by reset_tcc_permission, so "microphone" is refused while
// "Microphone" is accepted.
constexpr std::array<std::string_view, 7> RESETTABLE_SERVICES = {"Microphone",
                                                                 "ScreenCapture",
                                                                 "Accessibility",
                                                                 "SystemPolicyAllFiles",
                                                                 "SystemPolicyDesktopFolder",
                                                                 "SystemPolicyDownloadsFolder",
                                                                 "SystemPolicyDocumentsFolder"};

constexpr std::string_view SCREEN_RECORDING_REQUIRED =
    "Screen Recording permission is required for screenshots and system audio. Enable this app in System Settings \u2192 Privacy & Security \u2192 Screen Recording, then restart the app.";

// The name of an errno value's kind, as the folder request's warning reports it.
std::string_view error_kind(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    // Both errno values mean a refusal, so the log shows one kind for them.
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOTDIR:
      return "NotADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Other";
  }
}

// Opens a folder and reads its entries (a real listing, not only a look at its mode).
// Success, or the errno of the failure.
std::expected<void, int> list_folder(const std::filesystem::path& folder) {
  const dir_stream::UniqueDir dir = dir_stream::open(folder.c_str());
  if (!dir) return std::unexpected(errno);
  // readdir returns null both at the end of the folder and on an error, and leaves errno alone at
  // the end. Clearing it first is what lets the check after the loop tell the two apart; an old
  // value would turn a complete listing into a failure.
  errno = 0;
  while (::readdir(dir.get()) != nullptr) {
  }
  if (errno != 0) return std::unexpected(errno);
  return {};
}

// Any stat failure counts as absent, and a symbolic link counts only when its target can be
// reached.
bool file_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
nlohmann::ordered_json to_json(const PermissionState& state) {
  nlohmann::ordered_json out;
  out["id"] = state.id;
  out["granted"] = state.granted;
  return out;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string("/tmp");
}

// A name other than "Downloads" or "Documents" selects the desktop directory, so callers check the
// name first. With HOME=/home/a, "Documents" gives /home/a/Dokumente if GLib reports that, and
// /home/a/Documents if GLib reports nothing or /home/a itself.
std::filesystem::path folder_path(std::string_view folder) {
  const std::string home = home_dir();
  const GUserDirectory which = folder == "Downloads"   ? G_USER_DIRECTORY_DOWNLOAD
                               : folder == "Documents" ? G_USER_DIRECTORY_DOCUMENTS
                                                       : G_USER_DIRECTORY_DESKTOP;
  // The user's own folders (user-dirs.dirs: "~/Dokumente" on a German desktop). GLib resolves
  // them against its view of the home, so only while HOME names it; one set to the home itself
  // is switched off.
  if (std::getenv("HOME") != nullptr) {
    // GLib owns this string, so it is not freed here; returning it copies it into the path.
    const char* special = g_get_user_special_dir(which);
    if (special != nullptr && *special != '\0' &&
        std::filesystem::path(special) != std::filesystem::path(home))
      return special;
  }
  return std::filesystem::path(home) / std::string(folder);
}

bool probes::unconfined() {
  // Flatpak marks its sandboxes with this file; Snap sets SNAP for confined programs.
  if (file_exists("/.flatpak-info")) return false;
  // Being set is enough; the values of these variables are not looked at.
  if (std::getenv("FLATPAK_ID") != nullptr || std::getenv("SNAP") != nullptr) return false;
  return true;
}

// A skipped folder is never opened and reads as false, the same answer as a folder that failed to
// list.
bool probe_folder(const std::set<std::string>& skip, std::string_view id,
                  const std::filesystem::path& folder) {
  if (!skip.empty() && skip.contains(std::string(id))) return false;
  return panic_guard::catch_unwind_or("probe_directory", false,
                                      [&] { return list_folder(folder).has_value(); });
}

// The sandbox check comes first, so a confined program answers false without opening the home
// folder. Only the top level of the home is read, not the folders below it.
bool probe_full_disk_access(const std::string& home) {
  return panic_guard::catch_unwind_or("probe_full_disk_access", false,
                                      [&] { return probes::unconfined() && list_folder(home).has_value(); });
}

// An error from the probe and a plain false both end as false; the debug line is the only place
// where the difference shows.
bool probe_screen_recording() {
  return panic_guard::catch_unwind_or("probe_screen_recording", false, [] {
    auto readable = probes::x11_root_readable();
    if (!readable) log()->debug("[Permissions] Screen recording probe: {}", readable.error());
    return readable.value_or(false);
  });
}

bool probe_accessibility() {
  return panic_guard::catch_unwind_or("probe_accessibility", false, [] {
    auto readable = probes::x11_keyboard_readable();
    if (!readable) log()->debug("[Permissions] Accessibility probe: {}", readable.error());
    return readable.value_or(false);
  });
}

// Runs its own PulseAudio query, separate from that of probe_system_audio. The check of found has
// to stay in front of the member access, because an error result holds no findings to read.
bool probe_microphone() {
  return panic_guard::catch_unwind_or("probe_microphone", false, [] {
    auto found = probes::pulse();
    if (!found) log()->debug("[Permissions] Microphone probe: {}", found.error());
    return found && found->capture_source;
  });
}

bool probe_system_audio() {
  return panic_guard::catch_unwind_or("probe_system_audio", false, [] {
    auto found = probes::pulse();
    if (!found) log()->debug("[Permissions] System audio probe: {}", found.error());
    return found && found->default_monitor;
  });
}

bool probe_notifications() {
  return panic_guard::catch_unwind_or("probe_notifications", false, [] {
    auto owned = probes::notification_server();
    if (!owned) log()->debug("[Permissions] Notification probe: {}", owned.error());
    return owned.value_or(false);
  });
}

// The skip list affects the three folder entries only; an id such as "macos:microphone" in it
// changes nothing. Duplicate ids collapse in the set, and a missing list skips nothing.
std::expected<std::vector<PermissionState>, std::string> check_system_permissions(
    const std::optional<std::vector<std::string>>& skip_list) {
  const std::string home = home_dir();
  std::set<std::string> skip;
  if (skip_list) skip.insert(skip_list->begin(), skip_list->end());

  auto entries = panic_guard::catch_unwind_guarded_str("check_system_permissions", [&] {
    // Entries in a braced list are evaluated left to right, so the probes run in sequence and
    // their waits add up.
    return std::vector<PermissionState>{
        {"macos:full-disk-access", probe_full_disk_access(home)},
        {std::string(FOLDER_IDS[0]), probe_folder(skip, FOLDER_IDS[0], folder_path("Downloads"))},
        {std::string(FOLDER_IDS[1]), probe_folder(skip, FOLDER_IDS[1], folder_path("Documents"))},
        {std::string(FOLDER_IDS[2]), probe_folder(skip, FOLDER_IDS[2], folder_path("Desktop"))},
        {"macos:screen-recording", probe_screen_recording()},
        {"macos:accessibility", probe_accessibility()},
        {"macos:microphone", probe_microphone()},
        {"macos:system-audio", probe_system_audio()},
        {"macos:notifications", probe_notifications()},
    };
  });
  // The probes guard themselves, so this outer guard is for the work around them, such as
  // folder_path and building the strings. A failure there gives up the whole list instead of
  // returning part of it.
  if (!entries) return std::unexpected(fmt::format("Permission check panicked: {}", entries.error()));
  return std::move(*entries);
}

// A folder that cannot be listed is a normal answer of false with a warning in the log; only an
// unknown name or a caught failure is an error.
std::expected<bool, std::string> request_folder_access(std::string_view folder) {
  return panic_guard::catch_unwind_result("request_folder_access", [&]() -> std::expected<bool, std::string> {
    // Must run before folder_path, which would resolve an unknown name to the desktop directory.
    if (folder != "Desktop" && folder != "Downloads" && folder != "Documents") {
      return std::unexpected(fmt::format("Unknown folder: {}", folder));
    }
    auto listed = list_folder(folder_path(folder));
    if (!listed) {
      log()->warn("request_folder_access({}) denied: {} (kind={})", folder,
                  sys::errno_message(listed.error()), error_kind(listed.error()));
      return false;
    }
    return true;
  });
}

std::expected<bool, std::string> request_microphone_access(const shell::AppHandle&) {
  return panic_guard::catch_unwind_result(
      "request_microphone_access", []() -> std::expected<bool, std::string> { return probe_microphone(); });
}

std::expected<bool, std::string> request_system_audio_access(const shell::AppHandle&) {
  return panic_guard::catch_unwind_result(
      "request_system_audio_access",
      []() -> std::expected<bool, std::string> { return probe_system_audio(); });
}

// Needs no guard of its own, since probe_notifications already turns a caught failure into false;
// the error side is never used here.
std::expected<bool, std::string> request_notification_access(const shell::AppHandle&) {
  return probe_notifications();
}

std::expected<bool, std::string> request_accessibility_access() {
  return probe_accessibility();
}

std::expected<bool, std::string> request_screen_recording_access() {
  return probe_screen_recording();
}

// Success means only that the name is in the list; no state changes.
std::expected<void, std::string> reset_tcc_permission(std::string_view service) {
  for (std::string_view known : RESETTABLE_SERVICES) {
    if (service == known) return {};
  }
  return std::unexpected(fmt::format("Unsupported TCC service: {}", service));
}

std::expected<void, std::string> ensure_screen_recording_access() {
  if (probe_screen_recording()) return {};
  log()->info("[Permissions] Requesting screen recording access");
  // Probes again instead of reusing the first answer, so a display that became readable in the
  // meantime still counts as success.
  if (probe_screen_recording()) return {};
  return std::unexpected(std::string(SCREEN_RECORDING_REQUIRED));
}

}  // namespace permissions
