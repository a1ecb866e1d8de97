// The browser launch broker: a loopback HTTP listener inside the desktop program that starts
// a browser for the web server's agent on `POST /launch`. The web server learns its address,
// a per-run token and the profiles' state folder from three variables of its launch
// environment; the token exists only in our memory and in that environment (never in ours,
// never in a log). Connections are served side by side, each against a deadline of its own;
// browsers are launched one at a time.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dedicated_browser {

class BrowserLaunchBroker {
 public:
  // Binds 127.0.0.1:0, makes the token, starts the thread "browser-launch-host". Errors:
  // "browser_profile_unavailable" (a relative state folder), "browser_host_unavailable",
  // "browser_host_random_unavailable".
  static std::expected<std::shared_ptr<BrowserLaunchBroker>, std::string> start(std::string state_folder);

  const std::string& launch_url() const { return launch_url_; }
  const std::string& token() const { return token_; }

 private:
  BrowserLaunchBroker(std::string url, std::string token)
      : launch_url_(std::move(url)), token_(std::move(token)) {}
  std::string launch_url_;
  std::string token_;
};

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// The three variables for the web server started for `home`: TOVRANE_BROWSER_LAUNCH_URL,
// TOVRANE_BROWSER_LAUNCH_TOKEN and TOVRANE_BROWSER_STATE_DIR; or the error of the broker's
// start. The first call starts the broker (with that call's state folder); its outcome, a
// failure too, is kept for the life of the process.
std::expected<EnvironmentPairs, std::string> launch_environment(const std::string& home);

// The state folder for a home folder: TOVRANE_BROWSER_STATE_DIR when set and not empty, else
// the app root's "browser" folder.
std::string state_folder_for(const std::string& home);

// Hands `launch_environment` to the web server's launch.
void install();

}  // namespace dedicated_browser
