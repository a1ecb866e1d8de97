// The server's restarts: crash restarts by the watchdog, restarts by the page, and servers that
// never answer or crash while the download cannot be made.
#include "tests/lifecycle/e2e_fixture.hpp"

namespace lifecycle_e2e {
namespace {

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
    ASSERT_TRUE(wait_until([&] { return app.server_pids().size() == before.size() + 1; }))
        << "crash " << crash << " was not restarted\n"
        << app.out() << app.err();
    ASSERT_TRUE(wait_until([&] {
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
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/restarts-done"); })) << app.out() << app.err();
  ASSERT_EQ(app.server_pids().size(), 3u) << app.out();
  EXPECT_EQ(count_of(app.out(), "✅ Server started successfully"), 3u);

  ASSERT_EQ(::kill(app.server_pids().back(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return app.server_pids().size() == 4; })) << app.out() << app.err();
  ASSERT_TRUE(wait_until([&] { return count_of(app.out(), "✅ Server started successfully") == 4; }));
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
  ASSERT_TRUE(wait_until([&] { return count_of(app.out(), "🔄 Restarting Next.js server...") == 2; }))
      << app.out() << app.err();
  ASSERT_TRUE(wait_until([&] {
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
       {"bundled (failed: bundled Node.js crashed during startup (exit code: 3): boot failed: no such module 'better-sqlite3'); downloaded (unavailable). ",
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
    ASSERT_TRUE(app.wait_for_out("[test] loading-page-status ")) << app.out() << app.err();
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

// A server outage is no crash of the pages: windows whose web processes ended while the server
// did not answer wait on the loading page, and both show their pages again once it answers.
TEST_F(LifecycleE2e, WindowsWhoseWebProcessesEndedWhileTheServerWasDownComeBackWithIt) {
  const test_support::TempDir hold_dir("tovrane-hold");
  const fs::path hold = hold_dir.path() / "hold";
  // The default deadlines, but a crash noticed and restarted at once.
  AppRun app({{"holdListenWhile", hold.string()}}, "watchdog_interval=300,watchdog_restart_delay=200");
  const std::string main_page = "[test] page-load finished main http://127.0.0.1:3415/\n";
  const std::string overlay_page =
      "[test] page-load finished meeting-recording-overlay http://127.0.0.1:3415/desktop/meeting-recording-overlay\n";
  const auto pages_shown = [&](std::size_t n) {
    const auto out = app.out();
    return count_of(out, main_page) == n && count_of(out, overlay_page) == n;
  };
  ASSERT_TRUE(wait_until([&] { return pages_shown(1); })) << app.out() << app.err();

  // The next server boots but does not listen until the hold is gone.
  std::ofstream(hold) << "held";
  ASSERT_EQ(::kill(app.server_pids().back(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return app.err().find("🔄 Auto-restarting") != std::string::npos; }))
      << app.out() << app.err();
  const auto loading_pages = [&](const std::string& window) {
    return count_of(app.out(), "[test] page-load finished " + window + " file://");
  };
  const std::size_t main_loading = loading_pages("main");
  const std::size_t overlay_loading = loading_pages("meeting-recording-overlay");
  for (const pid_t pid : app.web_processes()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    return loading_pages("main") > main_loading &&
           loading_pages("meeting-recording-overlay") > overlay_loading;
  })) << app.out()
      << app.err();

  fs::remove(hold);
  EXPECT_TRUE(wait_until([&] { return pages_shown(2); })) << app.out() << app.err();
  EXPECT_EQ(app.err().find("keeps ending"), std::string::npos) << app.err();

  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_exit());
}

}  // namespace
}  // namespace lifecycle_e2e
