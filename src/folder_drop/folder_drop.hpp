// Files and folders dragged from other applications onto the main window: the pages get the
// pointer position while a drag hovers (null when it leaves) and, on the drop, the dropped
// files and folders; each dropped folder (at most 16 per drop) also gets a short-lived token
// file in "<app root>/local-folder-drops" naming its path, which the pages receive by name.
//
// Token files are created exclusively (mode 0600, never through a link) in a private (0700)
// folder that is not a link; tokens older than 120 s are deleted at the next drop. A path
// that is not valid UTF-8 cannot reach the pages: that item is rejected, the rest is reported.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace folder_drop {

inline constexpr const char* DROP_FOLDER = "local-folder-drops";
inline constexpr std::size_t MAX_FOLDER_TOKENS = 16;
inline constexpr std::chrono::seconds TOKEN_MAX_AGE{120};

struct DropPosition {
  double x = 0, y = 0;
};

// The position record: {"x", "y", "space": "logical"} in that order.
nlohmann::ordered_json position_json(const DropPosition& position);

// Deletes the entries of `folder` last changed more than TOKEN_MAX_AGE before `now`; entries
// that cannot be read or deleted are left. A missing folder, or one that is a link, is nothing
// to purge.
void purge_tokens(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// The drop payload for `paths` (in drop order), writing the folders' tokens under `app_root`
// (unavailable: folders are listed without tokens and the drop counts as rejected). Keys in the
// order position, files, directories, folders, rejected.
nlohmann::ordered_json handle_drop(const DropPosition& position, const std::vector<std::string>& paths,
                                   const std::expected<std::filesystem::path, std::string>& app_root);

// The application handle events go out through; set by the setup hook.
void attach_app(const shell::AppHandle& app);

// The application-wide window-event hook: acts on the drag events of the window "main".
void on_window_event(shell::WindowEvent& event);

}  // namespace folder_drop
