// The main window's navigation guard: the loading page copy is deleted when the application
// origin is first reached, and from then on a return to that copy is refused.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace shell_bridge {

struct NavigationGuard {
  std::filesystem::path loading_copy;  // the copy the window started on
  std::string app_origin;              // normalised "scheme://host:port"
  std::atomic<bool> app_reached{false};

  // Whether the main window may navigate to `url`.
  bool allow(const std::string& url);
};

// `url` names the local file `path` ("file:" scheme, no host or "localhost").
bool names_local_file(const std::string& url, const std::filesystem::path& path);

}  // namespace shell_bridge
