// Starting a browser for the web server's agent: the requested browser's executable, a
// profile folder directly inside <state folder>/profiles (created 0700, checked on its
// canonical path, which is what the browser gets), a loopback-only debugging port. The
// browser runs without a shell, its standard streams on the null device, with no descriptor
// of ours beyond them, and is reaped by a thread of its own.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "dedicated_browser/request.hpp"

namespace dedicated_browser {

// The executables tried for a browser ("chrome", "edge"), in order: the applications folders
// ("/Applications", then $HOME/Applications), then the system's own installation.
std::vector<std::string> executable_candidates(const std::string& browser);

// Success, or "browser_not_installed", "browser_profile_unavailable: {}",
// "invalid_browser_profile", "browser_launch_failed: {}".
std::expected<void, std::string> launch_browser(const std::string& state_folder,
                                                const LaunchRequest& request);

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// How many launched browsers have not ended (and been reaped) yet.
int unreaped_browsers();
}  // namespace testing
#endif

}  // namespace dedicated_browser
