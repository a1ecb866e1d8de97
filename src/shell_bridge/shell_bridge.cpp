#include "shell_bridge/shell_bridge.hpp"

#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/temp_folders.hpp"
#include "core/server_origin.hpp"
#include "shell/context.hpp"
#include "shell_bridge/navigation_guard.hpp"
#include "shell_bridge/pending_downloads.hpp"
#include "shell_bridge/script.hpp"

namespace shell_bridge {
namespace fs = std::filesystem;

namespace {

bool is_about_url(const std::string& url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  return uri != nullptr && std::string_view(g_uri_get_scheme(uri)) == "about";
}

// The bundle's loading page; an error text naming what is missing.
std::expected<fs::path, std::string> find_loading_page(const shell::AppHandle& app) {
  const fs::path resources = app.resource_dir();
  if (resources.empty())
    return std::unexpected(std::string("Failed to get resource dir: no resource folder"));
  std::vector<fs::path> candidates = {resources / "resources" / "loading.html", resources / "loading.html"};
#ifdef TOVRANE_TEST_BUILD
  // Test programs run from the build tree, next to no bundle: the source tree's page.
  candidates.push_back(fs::path(TOVRANE_SOURCE_DIR) / "resources" / "loading.html");
#endif
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (!ec && fs::exists(candidate, ec)) return candidate;
  }
  return std::unexpected(std::string("Resource not found: loading.html"));
}

// Copies the bundle's loading page into the private folder; the copy's file: URL, or none
// after printing why.
std::optional<std::string> prepare_loading_page(const shell::AppHandle& app, const fs::path& target) {
  const auto source = find_loading_page(app);
  if (!source) {
    console::err("⚠️  {}", source.error());
    return std::nullopt;
  }

  std::error_code ec;
  if (target.empty()) {
    ec = std::make_error_code(std::errc::permission_denied);
  } else {
    fs::copy_file(*source, target, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    console::err("⚠️  Failed to copy loading.html: {}", ec.message());
    return std::nullopt;
  }
  console::out("✅ Copied loading.html to {}", logging::quoted(target));

  g_autofree gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    console::err("⚠️  Could not build the loading page URL");
    return std::nullopt;
  }
  std::string url = uri;
  console::out("🖼️  Starting the window on the loading page: {}", url);
  return url;
}

constexpr std::string_view LOADING_FOLDER_PREFIX = "tovrane-loading-";

// The copy's folder, made on first use (none before); an empty folder when it cannot be made.
std::mutex LOADING_COPY_MUTEX;
std::optional<temp_folders::LockedFolder> LOADING_FOLDER;

}  // namespace

fs::path loading_copy_path() {
  // A fresh 0700 folder of this process (random name), never a fixed name in the shared temp
  // folder that another user could have prepared. Empty when it cannot be made.
  std::lock_guard lock(LOADING_COPY_MUTEX);
  if (!LOADING_FOLDER) {
    // The copies that killed runs left behind go first; a live run's copy is locked and stays.
    if (auto removed = temp_folders::remove_leftovers(LOADING_FOLDER_PREFIX))
      console::out("🧹 Removed {} leftover loading page folder(s)", removed);
    auto made = temp_folders::LockedFolder::create(LOADING_FOLDER_PREFIX);
    LOADING_FOLDER = made ? std::move(*made) : temp_folders::LockedFolder();
  }
  return LOADING_FOLDER->empty() ? fs::path() : LOADING_FOLDER->path() / "tovrane_loading.html";
}

std::optional<std::string> loading_page_url(const shell::AppHandle& app) {
  const auto page = find_loading_page(app);
  if (!page) return std::nullopt;
  g_autofree gchar* uri = g_filename_to_uri(page->c_str(), nullptr, nullptr);
  return uri ? std::optional<std::string>(uri) : std::nullopt;
}

void remove_loading_copy() {
  std::lock_guard lock(LOADING_COPY_MUTEX);
  if (LOADING_FOLDER) LOADING_FOLDER->remove();
}

std::expected<void, std::string> create_main_window(const shell::AppHandle& app, Recovery recovery) {
  auto config = app.window_config("main");
  if (!config) return std::unexpected(std::string("window not found"));

  const fs::path copy = loading_copy_path();
  if (is_about_url(config->url)) {
    if (auto url = prepare_loading_page(app, copy)) config->url = *url;
  }

  auto guard = std::make_shared<NavigationGuard>();
  guard->loading_copy = copy;
  // The application origin the main window is pointed at once the local web server answers.
  guard->app_origin = shell::origin_of(std::string(server_origin::APP_ORIGIN));
  if (guard->app_origin.empty())
    return std::unexpected(fmt::format("invalid URL: {}", server_origin::APP_ORIGIN));

  shell::WebviewOptions options;
  options.init_scripts.emplace_back(script());
  options.on_navigation = [guard](const std::string&, const std::string& url) { return guard->allow(url); };
  options.on_download = [app](shell::DownloadEvent& event) { return handle_download(app, event); };
  options.reload_address = std::move(recovery.reload_address);
  options.on_reloads_spent = std::move(recovery.on_reloads_spent);
  auto created = app.create_window(*config, std::move(options));
  if (!created) remove_loading_copy();  // start-up ends here: no window will show it
  return created;
}

}  // namespace shell_bridge
