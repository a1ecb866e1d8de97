/*
 * Works out the paths and environment values for a start in two steps. The script paths come first
 * and need only the resource folder, so a caller can check for the script before the second step
 * looks at the environment and creates a temporary folder. The resource folder comes from shared,
 * locked state when it was stored, and the search path asks for it again on its own.
 */
#include "node/supervisor/start_inputs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "base/console.hpp"
#include "node/launch.hpp"
#include "common/utf8.hpp"
#include "node/runtime.hpp"
#include "base/text.hpp"
#include "common/own_executable.hpp"

namespace node {

// Empty until the first-start thread stores a folder; until then the executable's location
// decides.
panic_guard::Mutex<std::optional<std::filesystem::path>> RESOURCE_DIR;

namespace {

// An unset variable and one that is not valid UTF-8 both come back as empty text.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return {};
  return v;
}

std::string lossy(const std::filesystem::path& p) {
  return text::lossy_utf8(p.native());
}

// Folders that exist go ahead of the inherited path, the bundled runtime's first, so their
// programs are found before the system's. If only <home>/.local/bin exists and PATH is /usr/bin,
// the result is "<home>/.local/bin:/usr/bin".
std::string start_search_path(const std::string& home, const std::string& path_env) {
  std::vector<std::string> folders;
  if (auto bundled = bundled_node_executable(resolve_resource_dir()); bundled && bundled->has_parent_path()) {
    auto text = lossy(bundled->parent_path());
    if (!text.empty()) folders.push_back(text);
  }
  auto root = lossy(storage::sidecar_app_root(home) / "node" / "bin");
  for (auto folder :
       {fmt::format("{}/Library/pnpm", home),
        fmt::format("{}/.nvm/versions/node/v{}/bin", home, PINNED_NODE_VERSION),
        fmt::format("{}/.local/bin", home), root, fmt::format("{}/.local/share/fnm/shims", home),
        fmt::format("{}/.local/share/fnm/node-versions/v{}/installation/bin", home, PINNED_NODE_VERSION)}) {
    folders.push_back(folder);
  }
  std::string joined;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) continue;
    if (!joined.empty()) joined += ":";
    joined += folder;
  }
  if (joined.empty()) return path_env;
  return fmt::format("{}:{}", joined, path_env);
}

// The process id in the fallback's name keeps running instances apart. When both folders fail, the
// first path is returned all the same, so a result does not prove that the folder exists.
std::string choose_agent_tmp(const std::string& home) {
  std::filesystem::path first = std::filesystem::path(home) / ".cache" / "tovrane-tmp";
  auto made = ensure_private_directory(first);
  if (made) return lossy(first);
  console::err(
      "⚠️  Claude Code temp directory is unavailable ({}); trying a private system-temp fallback",
      made.error());
  std::error_code ec;
  auto fallback = std::filesystem::temp_directory_path(ec) / fmt::format("tovrane-claude-{}", ::getpid());
  auto second = ensure_private_directory(fallback);
  if (second) return lossy(fallback);
  console::err("⚠️  Claude Code fallback temp directory is unavailable: {}", second.error());
  return lossy(first);
}

}  // namespace

std::filesystem::path resolve_resource_dir() {
  {
    // The inner block releases the lock before the disk lookups below.
    auto stored = panic_guard::lock_recovered(RESOURCE_DIR, "read resource dir");
    if (*stored) return **stored;
  }
  std::error_code ec;
  const auto& exe = sys::own_executable();
  std::filesystem::path dir = exe ? exe->parent_path() : std::filesystem::path(".");
  // In a bundle, Contents/MacOS leads to Contents/Resources. If that folder cannot be resolved,
  // the executable's own folder is used.
  if (dir.filename() == "MacOS" && dir.has_parent_path()) {
    auto resolved = std::filesystem::canonical(dir.parent_path() / "Resources", ec);
    if (!ec) return resolved;
  }
  return dir;
}

StartInputs script_inputs(const std::filesystem::path& resource_dir) {
  StartInputs in;
  in.resource_dir = resource_dir;
  in.standalone = in.resource_dir / "_up_" / ".next" / "standalone";
  in.server_script = in.standalone / "apps" / "web" / "server.js";
  return in;
}

void add_environment_inputs(StartInputs& in) {
  auto path_env = env_text("PATH");
  in.home = env_text("HOME");
  // Home must be set by now: the search path and the temporary folder are both built from it.
  in.search_path = start_search_path(in.home, path_env);
  in.user = env_text("USER");
  in.shell = env_text("SHELL");
  in.db_path = lossy(storage::get_data_dir() / "data.db");
  in.agent_tmp = choose_agent_tmp(in.home);
}

}  // namespace node
