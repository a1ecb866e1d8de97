// The real program's quit: start-up and navigation, the quit handshake on SIGTERM and on a second
// signal during it, an exit that stalls, the server ending with the program, and a display
// connection that breaks while the display stays.
#include "tests/lifecycle/e2e_fixture.hpp"

namespace lifecycle_e2e {
namespace {

TEST_F(LifecycleE2e, StartsNavigatesAndQuitsOnSigtermWithoutLeftovers) {
  AppRun app({{"pageScript", FLUSHING_PAGE}}, FAST_TIMERS);
  ASSERT_TRUE(app.wait_for_out("🌐 App URL: http://127.0.0.1:3415\n")) << app.out() << app.err();
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.out();
  ASSERT_TRUE(
      app.wait_for_out("[test] page-load finished meeting-recording-overlay "
                       "http://127.0.0.1:3415/desktop/meeting-recording-overlay\n"))
      << app.out();
  // The start-up timeline says when the main window first finished the server's page.
  EXPECT_NE(app.out().find(R"("outcome":"server_page","phase":"main_page_loaded")"), std::string::npos)
      << app.out();

  // The start-up metrics file: private, compact, keys in ascending order, a success.
  ASSERT_TRUE(wait_until([&] { return fs::exists(app.metrics_path()); }));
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
  // Threads of the program and its libraries still run at the end: no global is destroyed under them.
  EXPECT_EQ(out.find("[test] static destructors ran"), std::string::npos) << out;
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
    EXPECT_TRUE(wait_until([&] { return live_servers_for(app.home()) == 0 && port_3415_is_free(); }))
        << "the server outlived the program";
  }
}

// What a command prints on standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// An X server that closes this program's connection alone (xkill of its window) has not gone
// away: that is no lost display. The program still ends without its event loop, but with the
// full clean-up, which reaches the web server's scheduler.
TEST_F(LifecycleE2e, AConnectionTheXServerClosesIsNoLostDisplay) {
  test_display::Xvfb display({"-screen", "0", "1280x800x24"});
  ASSERT_FALSE(display.name().empty()) << "no display of the test's own";
  AppRun app(json::object(), FAST_TIMERS, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << app.out() << app.err();
  const auto window = output_of(fmt::format(
      "DISPLAY={} xdotool search --pid {} --name '^Tovrane$' | head -n 1", display.name(), app.pid()));
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(std::system(fmt::format("xkill -display {} -id {} >/dev/null", display.name(), window).c_str()),
            0);

  auto status = app.wait_exit(60s);
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 1) << status->describe();
  const auto err = app.err();
  EXPECT_NE(err.find("📴 The connection to the display broke while the display still answers; shutting down"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("📴 The display connection was lost"), std::string::npos) << err;
  EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  EXPECT_TRUE(app.requested("POST", "/api/scheduled-jobs/internal/scheduler"));
  EXPECT_TRUE(wait_until([&] { return live_servers_for(app.home()) == 0 && port_3415_is_free(); }));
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
    // The second signal arrives while the handshake runs.
    ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n")) << app.out() << app.err();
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
// the program on the spot. Before the launch has become the running instance it owns nothing and
// ends at once, abandoned, with a failure status; after, it quits through its clean-up. Either
// way no server and no child is left.
TEST_F(LifecycleE2e, ASignalAsTheFirstChildStartsStillEndsCleanly) {
  AppRun app(json::object(), FAST_TIMERS);
  const auto children = [&] {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto stat = read_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == app.pid()) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
  };
  // The probe may end before a second look: the first sight is the moment.
  std::vector<pid_t> seen;
  const auto until = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
  while ((seen = children()).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(seen.empty()) << app.out() << app.err();
  app.signal(SIGTERM);
  auto status = app.wait_exit(test_support::HANG_GUARD);
  ASSERT_TRUE(status) << app.out() << app.err();
  const bool abandoned = app.err().find("the launch is abandoned") != std::string::npos;
  if (abandoned) {
    EXPECT_EQ(status->code(), 1) << status->describe() << "\n" << app.out() << app.err();
    EXPECT_EQ(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  } else {
    EXPECT_EQ(status->code(), 0) << status->describe() << "\n" << app.out() << app.err();
    // The request reaches the main loop once the window shell runs; a start-up slowed past the
    // main loop's time limit (a busy machine) ends through the fast clean-up instead: either way
    // through the clean-up.
    const bool through_main_loop = app.out().find("📴 Exit requested") != std::string::npos;
    const bool without_main_loop =
        app.err().find("📴 The main loop did not take the exit request") != std::string::npos;
    EXPECT_TRUE(through_main_loop || without_main_loop) << app.out() << app.err();
    EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  }
  // What it had started ends with it.
  for (const pid_t child : seen)
    EXPECT_TRUE(wait_until([&] {
      return ::kill(child, 0) != 0 ||
             read_text(fs::path("/proc") / std::to_string(child) / "stat").find(") Z") != std::string::npos;
    })) << "child "
        << child << " outlived the program";
  EXPECT_TRUE(wait_until([&] { return live_servers_for(app.home()) == 0; }));
}

}  // namespace
}  // namespace lifecycle_e2e
