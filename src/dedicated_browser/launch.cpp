/*
 * Picks the first installed executable for the requested browser, prepares its profile folder and
 * starts it detached from the program. The folders are created, resolved to canonical paths and
 * compared by parent, first "profiles" and then the one profile inside it, so a link leading
 * elsewhere is refused before the spawn. A reaper thread then waits for the browser, and an atomic
 * counter shared with those threads tracks the browsers still waited for.
 */
#include "dedicated_browser/launch.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"
#include "common/try.hpp"

namespace dedicated_browser {
namespace {

namespace fs = std::filesystem;

// Browsers started and not yet reaped by their threads.
std::atomic<int> unreaped_browsers{0};

std::string unavailable(const std::string& reason) {
  return fmt::format("browser_profile_unavailable: {}", reason);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the folder and its missing ancestors, each new one 0700 (the profile holds the
// browser's cookies and sessions); existing folders are left as they are.
std::expected<void, std::string> create_private_folders(const fs::path& dir) {
  fs::path partial;
  // Goes down from the top, since mkdir makes one level at a time: "/a/b" tries "/", "/a", then
  // "/a/b".
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(unavailable(sys::errno_message()));
  }
  // EEXIST is also reported for a plain file or a dangling link, so the final path is looked at
  // again: the file gives ENOTDIR, the dangling link fails the stat. A link to a folder passes
  // here and is left to the caller's comparison of canonical paths.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(unavailable(sys::errno_message()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(unavailable(sys::errno_message(ENOTDIR)));
  return {};
}

// Resolves every link in the path. The path must exist, which is why the folders are created
// first.
std::expected<fs::path, std::string> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(unavailable(ec.message()));
  return resolved;
}

}  // namespace

// Any word but "chrome" yields the Edge paths; validate_request lets only "chrome" and "edge"
// through.
std::vector<std::string> executable_candidates(const std::string& browser) {
  const bool chrome = browser == "chrome";
  const std::string bundle = chrome ? "Google Chrome.app/Contents/MacOS/Google Chrome"
                                    : "Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
  std::vector<std::string> out = {"/Applications/" + bundle};
  if (const char* home = std::getenv("HOME")) out.push_back(fmt::format("{}/Applications/{}", home, bundle));
  if (chrome) {
    out.emplace_back("/usr/bin/chromium");
    out.emplace_back("/usr/bin/google-chrome-stable");
  } else {
    out.emplace_back("/usr/bin/microsoft-edge-stable");
  }
  return out;
}

std::expected<void, std::string> launch_browser(const std::string& state_folder,
                                                const LaunchRequest& request) {
  std::string executable;
  for (const auto& candidate : executable_candidates(request.browser)) {
    if (is_regular_file(candidate)) {
      executable = candidate;
      break;
    }
  }
  if (executable.empty()) return std::unexpected(std::string("browser_not_installed"));

  const fs::path state(state_folder);
  const fs::path profiles = state / "profiles";
  TRY(create_private_folders(profiles));
  const fs::path real_state = TRY(resolved_path(state));
  const fs::path real_profiles = TRY(resolved_path(profiles));
  // With state "/s", a link from "/s/profiles" to "/tmp/x" resolves to "/tmp/x", whose parent
  // "/tmp" is not "/s". The state folder itself may lie behind a link, as both sides are resolved.
  if (real_profiles.parent_path() != real_state)
    return std::unexpected(std::string("invalid_browser_profile"));

  TRY(create_private_folders(request.profile_directory));
  const fs::path real_profile = TRY(resolved_path(request.profile_directory));
  // The profile must be a direct child: one resolving to "/s/profiles/a/b" has the parent
  // "/s/profiles/a" and is refused.
  if (real_profile.parent_path() != real_profiles)
    return std::unexpected(std::string("invalid_browser_profile"));

  process::SpawnOptions options;
  options.program = executable;
  // The checked, canonical folder: a link swapped in after the check cannot redirect it.
  options.args = {fmt::format("--user-data-dir={}", real_profile.string()),
                  fmt::format("--remote-debugging-port={}", request.debugging_port),
                  "--remote-debugging-address=127.0.0.1",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--new-window",
                  "about:blank"};
  options.in = process::Stdio::null;
  options.out = process::Stdio::null;
  options.err = process::Stdio::null;
  // The browser outlives the program: a Ctrl+C or a closed terminal that reaches the program's
  // process group must not reach it.
  options.new_session = true;
  auto child = process::spawn(options);
  if (!child) return std::unexpected(fmt::format("browser_launch_failed: {}", child.error()));

  // Shared with the reaper's function, which keeps the child's handle alive until the wait
  // returns.
  auto owned = std::make_shared<process::Child>(std::move(*child));
  // Counted before the thread starts; a browser that ends at once could otherwise be subtracted
  // before it was added.
  ++unreaped_browsers;
  auto reaper = threads::spawn_thread("task-browser-reaper", [owned] {
    (void)owned->wait();
    --unreaped_browsers;
  });
  // No thread will lower the count now, so it is lowered here. The browser is already running,
  // hence success all the same.
  if (!reaper) --unreaped_browsers;
  return {};
}

#ifdef TOVRANE_TEST_BUILD
// The counter's name is qualified because the plain name would mean this function itself.
int testing::unreaped_browsers() {
  return dedicated_browser::unreaped_browsers.load();
}
#endif

}  // namespace dedicated_browser
