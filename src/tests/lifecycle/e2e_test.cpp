// The real program with the stand-in web server on a real Node.js 22, under the test session's
// display: start-up and navigation, the quit handshake on SIGTERM and on a second signal during
// it, crash restarts by the watchdog, restarts by the page, servers that never answer or crash
// while the download cannot be made, and another user's program answering on the port.
#include <gtest/gtest.h>

#include "shell/unique_fd.hpp"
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
#include "tests/program_run.hpp"
#include "tests/xvfb_display.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using program_run::binary_dir;
using program_run::group_members;
using program_run::port_3415_is_free;
using program_run::ProgramRun;
using program_run::read_text;
using program_run::servers_for;
using program_run::source_dir;

fs::path standalone_dir() {
  return binary_dir() / "share/com.tovrane.app/_up_/.next/standalone";
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Live stand-in servers (not zombies) started for one home folder.
int live_servers_for(const std::string& home) {
  return static_cast<int>(servers_for(home).size());
}

// The JSON record of the loading page's status element that the program prints once it showed
// a start-up error there.
json loading_page_status(const std::string& out) {
  auto at = out.find("[test] loading-page-status ");
  if (at == std::string::npos) return nullptr;
  auto start = at + std::string("[test] loading-page-status ").size();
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
      : ProgramRun({.control = control,
                    .timers = std::move(timers),
                    .env = std::move(extra_env),
                    .args = std::move(args),
                    .prepare_home = prepare_home,
                    .launcher = std::move(launcher),
                    .folder_prefix = "tovrane-lifecycle"}) {}

  fs::path metrics_path() const { return home() / ".tovrane/data/startup_metrics.json"; }
};

constexpr const char* FAST_TIMERS =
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

const char* FLUSHING_PAGE =
    "window.__DESKTOP_INTERNALS__.listen('app-exit-requested', function () {"
    "  fetch('/flush-seen', {method: 'POST'}).finally(function () {"
    "    window.__DESKTOP_INTERNALS__.invoke('confirm_usage_flush', {});"
    "  });"
    "});";

TEST_F(LifecycleE2e, StartsNavigatesAndQuitsOnSigtermWithoutLeftovers) {
  AppRun app({{"pageScript", FLUSHING_PAGE}}, FAST_TIMERS);
  ASSERT_TRUE(app.wait_for_out("🌐 App URL: http://127.0.0.1:3415\n")) << app.out() << app.err();
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.out();
  ASSERT_TRUE(
      app.wait_for_out("[test] page-load finished meeting-recording-overlay "
                       "http://127.0.0.1:3415/desktop/meeting-recording-overlay\n"))
      << app.out();

  // The start-up metrics file: private, compact, keys in ascending order, a success.
  ASSERT_TRUE(app.wait_until([&] { return fs::exists(app.metrics_path()); }));
  struct stat st {};
  ASSERT_EQ(::stat(app.metrics_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto text = read_text(app.metrics_path());
  auto metrics = json::parse(text);
  EXPECT_EQ(metrics.dump(), text) << "compact and sorted";
  EXPECT_EQ(metrics["success"], true);
  EXPECT_EQ(metrics["nodeSource"], "bundled");
  EXPECT_TRUE(metrics["error"].is_null());
  EXPECT_TRUE(metrics["serverReadyMs"].is_number());
  std::vector<std::string> keys;
  for (auto it = metrics.begin(); it != metrics.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 11u);

  auto servers = app.server_pids();
  ASSERT_EQ(servers.size(), 1u);
  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);

  auto out = app.out();
  EXPECT_TRUE(app.requested("POST", "/flush-seen")) << "app-exit-requested reached the page";
  EXPECT_TRUE(app.requested("POST", "/api/scheduled-jobs/internal/scheduler"));
  auto confirmed = out.find("[usage_flush] Frontend confirmed flush");
  auto shutting = out.find("📴 Shutting down background services...");
  ASSERT_NE(confirmed, std::string::npos) << out << app.err();
  ASSERT_NE(shutting, std::string::npos);
  EXPECT_LT(out.find("📴 Exit requested"), confirmed);
  EXPECT_LT(confirmed, shutting);
  EXPECT_NE(out.find("✅ Local scheduler stopped via API"), std::string::npos);
  EXPECT_NE(out.find("📴 Background service shutdown complete."), std::string::npos);
  EXPECT_TRUE(group_members(servers.front()).empty()) << "the server's process group is gone";
  EXPECT_EQ(live_servers_for(app.home()), 0);
}

TEST_F(LifecycleE2e, PageThatNeverConfirmsOnlyDelaysTheExit) {
  AppRun app(json::object(), FAST_TIMERS);
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << app.out() << app.err();
  auto servers = app.server_pids();
  ASSERT_FALSE(servers.empty());
  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);
  EXPECT_NE(app.err().find("[usage_flush] Timed out waiting for frontend flush; proceeding"),
            std::string::npos);
  EXPECT_EQ(app.out().find("[usage_flush] Frontend confirmed flush"), std::string::npos);
  EXPECT_TRUE(app.requested("POST", "/api/scheduled-jobs/internal/scheduler"));
  EXPECT_TRUE(group_members(servers.back()).empty());
}

// Once the clean-up has run, nothing may keep the program from ending: an exit that stalls after
// the event loop (here a test option plays a library that never lets the process end) is cut
// short, with status 0.
TEST_F(LifecycleE2e, AnExitThatStallsAfterTheCleanUpStillEnds) {
  AppRun app(json::object(), FAST_TIMERS, {}, {}, {}, {"--test-stall-at-exit"});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << app.out() << app.err();
  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  EXPECT_NE(app.out().find("[test] stalling at exit"), std::string::npos) << app.out();
  EXPECT_NE(
      app.err().find("⚠️  The exit did not complete in time after the clean-up; ending the process now."),
      std::string::npos)
      << app.err();
  EXPECT_EQ(live_servers_for(app.home()), 0);
}

TEST_F(LifecycleE2e, EveryCrashIsRestartedByOneWatchdogAndNeverTwoServersLive) {
  AppRun app(json::object(), FAST_TIMERS);
  ASSERT_TRUE(app.wait_for_out("🌐 App URL: http://127.0.0.1:3415\n")) << app.out() << app.err();

  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), live_servers_for(app.home()));
      std::this_thread::sleep_for(20ms);
    }
  });

  for (int crash = 1; crash <= 5; ++crash) {
    auto before = app.server_pids();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(crash)) << app.out();
    ASSERT_EQ(::kill(before.back(), SIGKILL), 0);
    ASSERT_TRUE(app.wait_until([&] { return app.server_pids().size() == before.size() + 1; }))
        << "crash " << crash << " was not restarted\n"
        << app.out() << app.err();
    ASSERT_TRUE(app.wait_until([&] {
      return count_of(app.out(), "✅ Server started successfully") == static_cast<std::size_t>(crash) + 1;
    })) << app.out();
  }
  // A few more watchdog periods: nothing else restarts.
  std::this_thread::sleep_for(1500ms);
  sampling = false;
  sampler.join();

  auto out = app.out();
  EXPECT_EQ(most.load(), 1) << "never two servers alive at once";
  EXPECT_EQ(count_of(app.err(), "⚠️  Watchdog detected Node.js process is dead"), 5u);
  EXPECT_EQ(count_of(out, "✅ Server started successfully"), 6u);
  EXPECT_EQ(app.server_pids().size(), 6u);

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(live_servers_for(app.home()), 0);
}

TEST_F(LifecycleE2e, TwoRestartsFromThePageThenACrashGiveExactlyOneMoreStart) {
  const char* restarting_page =
      "(async function () {"
      "  if (sessionStorage.getItem('restarted')) return;"
      "  sessionStorage.setItem('restarted', '1');"
      "  const I = window.__DESKTOP_INTERNALS__;"
      "  const running = () => new Promise((resolve) => {"
      "    const stop = I.listen('server-status', (e) => {"
      "      if (e.payload && e.payload.status === 'running') { stop(); resolve(); }"
      "    });"
      "  });"
      "  for (let i = 0; i < 2; i++) { const up = running(); await I.invoke('restart_server', {}); await up; "
      "}"
      "  fetch('/restarts-done', {method: 'POST'});"
      "})();";
  AppRun app({{"pageScript", restarting_page}}, FAST_TIMERS);
  ASSERT_TRUE(app.wait_until([&] { return app.requested("POST", "/restarts-done"); }))
      << app.out() << app.err();
  ASSERT_EQ(app.server_pids().size(), 3u) << app.out();
  EXPECT_EQ(count_of(app.out(), "✅ Server started successfully"), 3u);

  ASSERT_EQ(::kill(app.server_pids().back(), SIGKILL), 0);
  ASSERT_TRUE(app.wait_until([&] { return app.server_pids().size() == 4; })) << app.out() << app.err();
  ASSERT_TRUE(app.wait_until([&] { return count_of(app.out(), "✅ Server started successfully") == 4; }));
  std::this_thread::sleep_for(1500ms);  // several watchdog periods

  EXPECT_EQ(count_of(app.err(), "⚠️  Watchdog detected Node.js process is dead"), 1u) << app.err();
  EXPECT_EQ(count_of(app.out(), "✅ Server started successfully"), 4u);
  EXPECT_EQ(app.server_pids().size(), 4u);
  EXPECT_EQ(live_servers_for(app.home()), 1);

  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_exit());
}

// A restart clicked twice (the second while the first one's server still boots) must not stop
// that server behind its start's back: the second restart joins the start in progress, which
// brings up exactly one server; nothing waits for a server that no longer runs, and no other
// runtime is tried.
TEST_F(LifecycleE2e, ASecondRestartDuringASlowStartJoinsIt) {
  const char* double_restart_page =
      "(async function () {"
      "  if (sessionStorage.getItem('restarted')) return;"
      "  sessionStorage.setItem('restarted', '1');"
      "  const I = window.__DESKTOP_INTERNALS__;"
      "  await I.invoke('restart_server', {});"
      "  await new Promise((resolve) => setTimeout(resolve, 1000));"
      "  await I.invoke('restart_server', {});"
      "})();";
  // Every server takes 4 s to listen.
  AppRun app({{"pageScript", double_restart_page}, {"listenDelayMs", 4000}}, FAST_TIMERS);
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << app.out() << app.err();
  ASSERT_TRUE(app.wait_until([&] { return count_of(app.out(), "🔄 Restarting Next.js server...") == 2; }))
      << app.out() << app.err();
  ASSERT_TRUE(app.wait_until([&] {
    return count_of(app.out(), "✅ Server started successfully") == 2 ||
           app.err().find("❌ All Node.js candidates failed") != std::string::npos;
  })) << app.out()
      << app.err();

  auto out = app.out();
  EXPECT_EQ(count_of(out, "✅ Server started successfully"), 2u) << out << app.err();
  EXPECT_EQ(app.err().find("❌ All Node.js candidates failed"), std::string::npos) << app.err();
  EXPECT_EQ(app.err().find("Failed to download"), std::string::npos) << app.err();
  EXPECT_NE(out.find("🔄 A start is already in progress; the restart joins it"), std::string::npos) << out;
  EXPECT_EQ(app.server_pids().size(), 2u) << "the first server and the one restart's";
  EXPECT_EQ(live_servers_for(app.home()), 1);
  EXPECT_FALSE(port_3415_is_free()) << "the server answers";

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(live_servers_for(app.home()), 0);
}

// The server never outlives the program: not when the program is killed outright (the server
// dies with it), and not when its display goes away, where the exit clean-up runs first.
TEST_F(LifecycleE2e, TheServerEndsWithTheProgramKilledOrWithoutItsDisplay) {
  for (bool display_lost : {false, true}) {
    SCOPED_TRACE(display_lost ? "the display went away" : "the program was killed");
    std::optional<test_display::Xvfb> display(std::in_place,
                                              std::vector<std::string>{"-screen", "0", "1280x800x24"});
    ASSERT_FALSE(display->name().empty()) << "no display of the test's own";
    AppRun app(json::object(), FAST_TIMERS, {{"DISPLAY", display->name()}});
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
        << app.out() << app.err();
    ASSERT_EQ(live_servers_for(app.home()), 1);

    if (display_lost) {
      display.reset();
    } else {
      app.signal(SIGKILL);
    }
    auto status = app.wait_exit();
    ASSERT_TRUE(status) << app.out() << app.err();
    if (display_lost) {
      EXPECT_EQ(status->code(), 1) << status->describe();
      EXPECT_NE(app.err().find("📴 The display connection was lost; shutting down"), std::string::npos)
          << app.err();
      EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
    } else {
      EXPECT_EQ(status->signal(), SIGKILL);
    }
    // A bound against a hang: the server goes as the program goes.
    EXPECT_TRUE(app.wait_until([&] { return live_servers_for(app.home()) == 0 && port_3415_is_free(); }, 10s))
        << "the server outlived the program";
  }
}

// Every source fails: the loading page shows the final text naming each attempt with its cause,
// never the download's own failure that merely came last (here the download cannot be made:
// its address refuses connections), unless the download was the one cause.
TEST_F(LifecycleE2e, WhenEverySourceFailsTheLoadingPageNamesTheRealCause) {
  struct Case {
    const char* name;
    json control;
    bool managed_runtime_placed;
    std::vector<std::string> expected_parts;
    // A server that never answers is waited for this long; a crash must come well within it,
    // however slowly a loaded machine starts Node.js.
    const char* timers = "http_deadline=1500,term_grace=100";
  };
  const Case cases[] = {
      {"never answers, managed runtime present",
       {{"pingStatus", 503}},
       true,
       {"bundled (failed: bundled Node.js started but server not listening); ",
        "downloaded (failed: downloaded Node.js started but server not listening). "}},
      {"never answers, no managed runtime",
       {{"pingStatus", 503}},
       false,
       {"bundled (failed: bundled Node.js started but server not listening); downloaded (unavailable). "}},
      {"crashes while booting, no managed runtime",
       {{"bootExitCode", 3}, {"stderrLines", {"boot failed: no such module 'better-sqlite3'"}}},
       false,
       {"bundled (failed: bundled Node.js crashed during startup (exit code: 3): boot failed: no such module "
        "'better-sqlite3'); downloaded (unavailable). ",
        ", then retry | Node.js error: boot failed: no such module 'better-sqlite3' (exit code: 3)"},
       "http_deadline=20000,term_grace=100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppRun app(c.control, c.timers, {}, [&](const fs::path& home) {
      if (!c.managed_runtime_placed) return;
      auto managed = home / ".tovrane/node/bin";
      fs::create_directories(managed);
      fs::copy_file(binary_dir() / "share/com.tovrane.app/runtime/bin/node", managed / "node");
    });
    ASSERT_TRUE(app.wait_for_out("[test] loading-page-status ", 90s)) << app.out() << app.err();
    auto shown = loading_page_status(app.out());
    ASSERT_TRUE(shown.is_object()) << app.out();
    auto text = shown.value("text", "");
    EXPECT_EQ(text.rfind("Error: No Node.js runtime could start the backend. Tried: ", 0), 0u) << text;
    for (const auto& part : c.expected_parts)
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_NE(text.find("Only Node.js v22.23.4 or a later v22.x is usable"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to download"), std::string::npos) << text;
    if (!c.managed_runtime_placed) {
      EXPECT_NE(app.err().find("❌ Failed to download Node.js: "), std::string::npos)
          << "the download was tried";
      EXPECT_FALSE(fs::exists(app.home() / ".tovrane/node")) << "no empty runtime folder";
    }
    EXPECT_EQ(shown.value("color", ""), "rgb(239, 68, 68)");
    EXPECT_EQ(shown.value("hint", ""), "block");
    EXPECT_NE(app.err().find("❌ Startup error detected: No Node.js runtime could start the backend."),
              std::string::npos);
    EXPECT_EQ(app.out().find("🌐 App URL"), std::string::npos);
    EXPECT_EQ(live_servers_for(app.home()), 0) << "the failed attempts' servers were stopped";

    app.signal(SIGTERM);
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
  }
}

// A second SIGTERM, SIGINT or SIGHUP during the quit handshake (Ctrl-C twice, a logout's SIGHUP
// then SIGTERM) does not end the program on the spot: it skips the rest of the pages' flush, the
// clean-up runs and stops the server's whole group, and the exit status is 0.
TEST_F(LifecycleE2e, ASecondSignalDuringTheHandshakeStillStopsTheServer) {
  const std::pair<int, int> cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGHUP, SIGTERM}};
  for (auto [first, second] : cases) {
    SCOPED_TRACE(fmt::format("signals {} then {}", first, second));
    // The page never confirms its flush, so the handshake would wait its full time.
    AppRun app(json::object(), FAST_TIMERS);
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
        << app.out() << app.err();
    auto servers = app.server_pids();
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_FALSE(group_members(servers.front()).empty());

    app.signal(first);
    std::this_thread::sleep_for(300ms);
    app.signal(second);
    auto status = app.wait_exit();
    ASSERT_TRUE(status) << app.out() << app.err();
    EXPECT_EQ(status->code(), 0) << status->describe() << "\n" << app.out() << app.err();

    auto out = app.out();
    auto again = out.find("📴 Exit requested again; skipping the rest of the page flush");
    ASSERT_NE(again, std::string::npos) << out;
    EXPECT_LT(out.find("📴 Exit requested\n"), again);
    EXPECT_NE(out.find("📴 Background service shutdown complete."), std::string::npos) << out;
    EXPECT_TRUE(group_members(servers.front()).empty()) << "nothing of the server's group is left";
    EXPECT_EQ(live_servers_for(app.home()), 0);
    EXPECT_TRUE(port_3415_is_free());
  }
}

// The exit signals are caught from before the program starts its first child: a SIGTERM sent
// the moment the first child appears (the system runtime's probe, soon the server) does not end
// the program on the spot; it quits through its clean-up, and no server is left.
TEST_F(LifecycleE2e, ASignalAsTheFirstChildStartsStillQuitsCleanly) {
  AppRun app(json::object(), FAST_TIMERS);
  auto has_child = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto stat = read_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == app.pid()) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!has_child() && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(has_child()) << app.out() << app.err();
  app.signal(SIGTERM);
  auto status = app.wait_exit(60s);
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0) << status->describe() << "\n" << app.out() << app.err();
  EXPECT_NE(app.out().find("📴 Exit requested"), std::string::npos) << app.out();
  EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  EXPECT_TRUE(app.wait_until([&] { return live_servers_for(app.home()) == 0; }, 10s));
}

// A listener of another user on port 3415 that port clean-up cannot stop (the program runs
// without the power to signal or inspect other users' processes, as any ordinary user does) and
// that answers the readiness probe: the program does not take it for its server. The start
// fails with a text naming the port and the listener's owner, and no window loads its pages.
class ForeignListener {
 public:
  // `v6_only`: on every IPv6 address only, where no connection to 127.0.0.1 can reach it.
  explicit ForeignListener(const fs::path& log, bool v6_only = false) : log_(log) {
    shell::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const int fd = log_fd.get();
    process::SpawnOptions options;
    options.program = "setpriv";
    options.args = {"--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    (binary_dir() / "share/com.tovrane.app/runtime/bin/node").string(),
                    "-e",
                    "require('http').createServer((q, s) => {"
                    "  process.stdout.write(q.method + ' ' + q.url + '\\n');"
                    "  s.writeHead(200, {'content-type': 'text/html'}); s.end('<h1>not the app</h1>');"
                    "}).listen(" +
                        std::string(v6_only ? "{port: 3415, host: '::', ipv6Only: true}"
                                            : "{port: 3415, host: '127.0.0.1'}") +
                        ", () => process.stdout.write('listening\\n'));"};
    options.out = process::Stdio::fd;
    options.out_fd = fd;
    options.new_process_group = true;
    auto child = process::spawn(options);
    log_fd.reset();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
  }
  ~ForeignListener() {
    (void)child_.kill_group(SIGKILL);
    (void)child_.wait();
  }
  std::string requests() const { return read_text(log_); }
  bool listening() const { return requests().find("listening\n") != std::string::npos; }

 private:
  fs::path log_;
  process::Child child_;
};

TEST_F(LifecycleE2e, AnotherUsersListenerOnThePortIsNeverTakenForTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  char tmpl[] = "/tmp/tovrane-foreign-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ForeignListener foreign(dir / "foreign.log");
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!foreign.listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(foreign.listening()) << foreign.requests();

  // Our server boots slowly, so the foreign answer comes first (it could not listen anyway).
  AppRun app({{"listenDelayMs", 3000}}, "http_deadline=20000,term_grace=100", {}, {},
             {"setpriv", "--inh-caps=-kill,-sys_ptrace", "--bounding-set=-kill,-sys_ptrace"});
  ASSERT_TRUE(app.wait_until(
      [&] {
        auto out = app.out();
        return out.find("[test] loading-page-status ") != std::string::npos ||
               out.find("[test] page-load finished main http://127.0.0.1:3415") != std::string::npos;
      },
      90s))
      << app.out() << app.err();
  auto out = app.out();
  EXPECT_EQ(out.find("[test] page-load finished main http://127.0.0.1:3415"), std::string::npos)
      << "the main window loaded the foreign page";
  EXPECT_EQ(out.find("🌐 App URL"), std::string::npos);
  auto shown = loading_page_status(out);
  ASSERT_TRUE(shown.is_object()) << out;
  auto text = shown.value("text", "");
  EXPECT_EQ(
      text.rfind("Error: Port 3415 on 127.0.0.1 is held by another program, not by the Node.js server this "
                 "app started: a process of user nobody (uid 65534) that this app cannot inspect. The app "
                 "will not use it; close that program or free the port, then retry.",
                 0),
      0u)
      << text;
  EXPECT_EQ(shown.value("color", ""), "rgb(239, 68, 68)");
  EXPECT_NE(app.err().find("❌ Startup error detected: Port 3415 on 127.0.0.1 is held by another program"),
            std::string::npos)
      << app.err();
  // The foreign program answered the probe and nothing else: no page of it was loaded, and the
  // next runtime was not tried against it.
  auto seen = foreign.requests();
  EXPECT_NE(seen.find("GET /ping\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("GET / "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("GET /\n"), std::string::npos) << seen;
  EXPECT_EQ(count_of(out, "🔄 Trying "), 1u) << out;
  EXPECT_EQ(live_servers_for(app.home()), 0) << "our own server was stopped";

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  // The exit clean-up sends nothing to a server it did not start.
  EXPECT_NE(app.out().find("📴 No server started by this app is running; skipping the scheduler stop."),
            std::string::npos)
      << app.out();
  EXPECT_EQ(foreign.requests().find("POST "), std::string::npos) << foreign.requests();
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// Another user's listener on [::]:3415 that takes IPv6 connections only cannot answer on
// 127.0.0.1: the program, unable to signal or inspect it, starts its own server beside it and
// takes it for what it is, its own; the foreign listener is left alone.
TEST_F(LifecycleE2e, AnotherUsersIpv6OnlyListenerDoesNotStopTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  char tmpl[] = "/tmp/tovrane-foreign-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ForeignListener foreign(dir / "foreign.log", true);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!foreign.listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(foreign.listening()) << foreign.requests();

  AppRun app(json::object(), "http_deadline=20000,term_grace=100", {}, {},
             {"setpriv", "--inh-caps=-kill,-sys_ptrace", "--bounding-set=-kill,-sys_ptrace"});
  ASSERT_TRUE(app.wait_until(
      [&] {
        auto out = app.out();
        return out.find("[test] loading-page-status ") != std::string::npos ||
               out.find("[test] page-load finished main http://127.0.0.1:3415/") != std::string::npos;
      },
      90s))
      << app.out() << app.err();
  auto out = app.out();
  EXPECT_NE(out.find("[test] page-load finished main http://127.0.0.1:3415/"), std::string::npos)
      << out << app.err();
  EXPECT_NE(out.find("🌐 App URL: http://127.0.0.1:3415"), std::string::npos);
  EXPECT_EQ(app.err().find("is held by another program"), std::string::npos) << app.err();
  EXPECT_EQ(live_servers_for(app.home()), 1);

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_TRUE(foreign.listening());
  EXPECT_EQ(foreign.requests(), "listening\n") << "no connection reached it";
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
