#include "folder_drop/folder_drop.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <glib.h>

#include "base/dir_stream.hpp"
#include "core/storage.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace folder_drop {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* MAIN_WINDOW = "main";

std::mutex APP_MUTEX;
std::optional<shell::AppHandle> APP;

std::string new_uuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// The drop folder, opened: created private when missing; refused when it is a link or not a folder.
std::expected<sys::UniqueFd, std::string> open_drop_folder(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path folder = root / DROP_FOLDER;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::string(g_strerror(errno)));
  sys::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(g_strerror(errno)));
  return fd;
}

// Writes one token naming `path`; its name, or nothing when a step failed (an empty token
// file that was created stays until a later purge).
std::optional<std::string> write_token(const fs::path& root, const std::string& path) {
  auto folder = open_drop_folder(root);
  if (!folder) return std::nullopt;
  const std::string name = new_uuid();
  sys::UniqueFd file(
      ::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::nullopt;
  if (!sys::write_all(file.get(), path)) return std::nullopt;
  if (file.close() != 0) return std::nullopt;
  return name;
}

bool valid_utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The path without trailing "/" and "." components ("/" itself stays): the system follows a link
// that a path names with one of them after it, and a drop hands folders over as ".../name/".
std::string without_trailing_separators(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.ends_with('/')) {
      path.pop_back();
    } else if (path.size() > 1 && path.ends_with("/.")) {
      path.pop_back();
    } else {
      return path;
    }
  }
}

std::optional<shell::AppHandle> app() {
  std::lock_guard lock(APP_MUTEX);
  return APP;
}

}  // namespace

ordered_json position_json(const DropPosition& position) {
  ordered_json out;
  out["x"] = position.x;
  out["y"] = position.y;
  out["space"] = "logical";
  return out;
}

void purge_tokens(const fs::path& folder, std::chrono::system_clock::time_point now) {
  // One descriptor for the whole purge, opened without following a link: a drop folder that
  // is a link (or is swapped for one during the purge) never leads to deleting what lies at
  // its target.
  const sys::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  const dir_stream::UniqueDir listing = dir_stream::open_copy(dir.get());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed > TOKEN_MAX_AGE) (void)::unlinkat(dir.get(), name.data(), 0);
  }
}

ordered_json handle_drop(const DropPosition& position, const std::vector<std::string>& paths,
                         const std::expected<fs::path, std::string>& app_root) {
  if (app_root) purge_tokens(*app_root / DROP_FOLDER, std::chrono::system_clock::now());
  ordered_json files = ordered_json::array(), directories = ordered_json::array(),
               folders = ordered_json::array();
  bool rejected = false;
  std::size_t tokens = 0;
  for (const auto& dropped : paths) {
    const std::string path = without_trailing_separators(dropped);
    struct stat st {};
    if (!valid_utf8(path) || ::lstat(path.c_str(), &st) != 0) {
      rejected = true;
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    } else if (S_ISDIR(st.st_mode) && tokens < MAX_FOLDER_TOKENS) {
      directories.push_back(path);
      auto token = app_root ? write_token(*app_root, path) : std::nullopt;
      if (token) {
        folders.push_back(*token);
        ++tokens;
      } else {
        rejected = true;
      }
    } else {
      rejected = true;  // a link, a device, a socket, or a folder beyond the limit
    }
  }
  ordered_json payload;
  payload["position"] = position_json(position);
  payload["files"] = std::move(files);
  payload["directories"] = std::move(directories);
  payload["folders"] = std::move(folders);
  payload["rejected"] = rejected;
  return payload;
}

void attach_app(const shell::AppHandle& handle) {
  std::lock_guard lock(APP_MUTEX);
  APP = handle;
}

void on_window_event(shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.window != MAIN_WINDOW) return;
  if (event.kind != Kind::DragEnter && event.kind != Kind::DragOver && event.kind != Kind::DragLeave &&
      event.kind != Kind::DragDrop)
    return;
  auto handle = app();
  if (!handle) return;
  const DropPosition position{double(event.x), double(event.y)};
  switch (event.kind) {
    case Kind::DragEnter:
    case Kind::DragOver:
      handle->emit_to_serialized(MAIN_WINDOW, "tovrane-native-drag-hover",
                                 shell::page_json(position_json(position)));
      break;
    case Kind::DragLeave:
      handle->emit_to_serialized(MAIN_WINDOW, "tovrane-native-drag-hover", "null");
      break;
    default:
      handle->emit_to_serialized(MAIN_WINDOW, "tovrane-native-drop",
                                 shell::page_json(handle_drop(position, event.paths, storage::app_root())));
      break;
  }
}

}  // namespace folder_drop
