// The end-to-end lifecycle tests' shared pieces: the real program with the stand-in web server
// on a real Node.js 22, run with a private home, runtime folder and stand-in control file.
#pragma once

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/program_run.hpp"
#include "tests/xvfb_display.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace lifecycle_e2e {

using test_support::binary_dir;
using test_support::group_members;
using test_support::port_3415_is_free;
using test_support::ProgramRun;
using test_support::read_text;
using test_support::servers_for;
using test_support::source_dir;
using test_support::TempDir;
using test_support::thread_switches;
using test_support::wait_until;

inline fs::path standalone_dir() {
  return binary_dir() / "share/com.tovrane.app/_up_/.next/standalone";
}

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Live stand-in servers (not zombies) started for one home folder.
inline int live_servers_for(const std::string& home) {
  return static_cast<int>(servers_for(home).size());
}

// The JSON record of the main window's loading page's status element that the program prints
// once it showed a start-up error there.
inline json loading_page_status(const std::string& out) {
  const std::string line = "[test] loading-page-status main ";
  auto at = out.find(line);
  if (at == std::string::npos) return nullptr;
  auto start = at + line.size();
  return json::parse(out.substr(start, out.find('\n', at) - start), nullptr, false);
}

// One run of the program with a private home, runtime folder and stand-in control file.
class AppRun : public ProgramRun {
 public:
  // `launcher`: a program (and its arguments) that runs the app, such as setpriv.
  AppRun(const json& control, std::string timers,
         std::vector<std::pair<std::string, std::string>> extra_env = {},
         const std::function<void(const fs::path& home)>& prepare_home = {},
         std::vector<std::string> launcher = {}, std::vector<std::string> args = {})
      : ProgramRun({.args = std::move(args),
                    .env = with_timers(std::move(timers), std::move(extra_env)),
                    .stand_in = control,
                    .prepare_home = prepare_home,
                    .launcher = std::move(launcher),
                    .folder_prefix = "tovrane-lifecycle"}) {}

  fs::path metrics_path() const { return home() / ".tovrane/data/startup_metrics.json"; }

 private:
  // The test timers, then the test's own variables over them.
  static std::vector<std::pair<std::string, std::string>> with_timers(
      std::string timers, std::vector<std::pair<std::string, std::string>> env) {
    env.insert(env.begin(), {"TOVRANE_TEST_TIMERS", std::move(timers)});
    return env;
  }
};

inline constexpr const char* FAST_TIMERS =
    "watchdog_interval=300,watchdog_restart_delay=200,term_grace=150,http_deadline=20000";

class LifecycleE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The stand-in server and Node.js 22 where a build-tree program looks for its resources.
    auto command =
        fmt::format("bash '{}' '{}' >/dev/null", (source_dir() / "scripts/run.d/stand-in-server.sh").string(),
                    binary_dir().string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(fs::exists(standalone_dir() / "apps/web/server.js"));
  }
};

inline constexpr const char* FLUSHING_PAGE =
    "window.__DESKTOP_INTERNALS__.listen('app-exit-requested', function () {"
    "  fetch('/flush-seen', {method: 'POST'}).finally(function () {"
    "    window.__DESKTOP_INTERNALS__.invoke('confirm_usage_flush', {});"
    "  });"
    "});";

}  // namespace lifecycle_e2e
