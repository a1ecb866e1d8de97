// Quitting as people really quit: a terminal's Ctrl+C or hang-up sent to the program's whole
// process group, a launch right after Quit, and an exit signal while the main loop is stuck on a
// frozen X server.
#include "common/scope_exit.hpp"
#include "tests/lifecycle/e2e_fixture.hpp"

namespace lifecycle_e2e {
namespace {

// The exit signals as bits of a /proc mask (bit N-1 for signal N).
constexpr unsigned long long EXIT_SIGNAL_BITS =
    (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));

// A mask line ("SigBlk:", "SigIgn:") of /proc/<pid>/status; nullopt when the process is gone.
std::optional<unsigned long long> signal_mask(pid_t pid, const std::string& field) {
  std::istringstream in(read_text(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  return std::nullopt;
}

// WebKit's helper processes in a process group.
std::vector<pid_t> webkit_helpers(pid_t group) {
  std::vector<pid_t> helpers;
  for (pid_t pid : group_members(group))
    if (read_text(fmt::format("/proc/{}/cmdline", pid)).find("WebKit") != std::string::npos)
      helpers.push_back(pid);
  return helpers;
}

enum class When { helpers_starting, page_loaded };

struct GroupSignalCase {
  const char* name;
  int sig;
  When when;
};

// A terminal sends Ctrl+C (SIGINT) or its hang-up (SIGHUP) to the whole foreground process
// group. The program quits exactly as on a signal to itself: WebKit's helpers, which share its
// group, keep the signal blocked and live on until the program ends them, the page confirms its
// flush, the exit status is 0 and nothing of the run is left.
TEST_F(LifecycleE2e, ASignalToTheWholeProcessGroupQuitsLikeOneToTheProgram) {
  const GroupSignalCase cases[] = {
      {"Ctrl+C while WebKit starts its helpers", SIGINT, When::helpers_starting},
      {"Ctrl+C once the page has loaded", SIGINT, When::page_loaded},
      {"the terminal closed once the page has loaded", SIGHUP, When::page_loaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As a shell starts a job: the program leads a group (and here a session) of its own.
    AppRun app({{"pageScript", FLUSHING_PAGE}}, FAST_TIMERS, {}, {}, {"setsid"});
    const pid_t group = app.pid();
    if (c.when == When::helpers_starting) {
      ASSERT_TRUE(wait_until([&] { return !webkit_helpers(group).empty(); })) << app.out() << app.err();
    } else {
      ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
          << app.out() << app.err();
      const auto helpers = webkit_helpers(group);
      ASSERT_FALSE(helpers.empty());
      for (pid_t helper : helpers) {
        const auto blocked = signal_mask(helper, "SigBlk:");
        const auto ignored = signal_mask(helper, "SigIgn:");
        ASSERT_TRUE(blocked && ignored) << helper;
        EXPECT_EQ((*blocked | *ignored) & EXIT_SIGNAL_BITS, EXIT_SIGNAL_BITS)
            << "helper " << helper << " would die of a terminal's signal";
      }
      // The program's own children get the default mask back: the server ends on SIGTERM.
      const auto servers = app.server_pids();
      ASSERT_EQ(servers.size(), 1u);
      EXPECT_EQ(signal_mask(servers.front(), "SigBlk:").value_or(~0ull) & EXIT_SIGNAL_BITS, 0u);
      // Until a signal comes the signal thread sleeps, and the server's monitor until the
      // server ends: neither wakes to look.
      const char* sleepers[] = {"exit signal wat", "node-monitor"};
      std::optional<unsigned long long> before[std::size(sleepers)];
      for (std::size_t i = 0; i < std::size(sleepers); ++i) {
        before[i] = thread_switches(app.pid(), sleepers[i]);
        ASSERT_TRUE(before[i]) << sleepers[i];
      }
      std::this_thread::sleep_for(1500ms);
      for (std::size_t i = 0; i < std::size(sleepers); ++i)
        EXPECT_EQ(thread_switches(app.pid(), sleepers[i]), before[i]) << sleepers[i];
    }
    ASSERT_EQ(::kill(-group, c.sig), 0);
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << app.out() << app.err();
    EXPECT_EQ(status->code(), 0) << status->describe() << "\n" << app.out() << app.err();

    const auto out = app.out();
    const auto err = app.err();
    EXPECT_NE(out.find("📴 Exit requested"), std::string::npos) << out;
    EXPECT_NE(out.find("📴 Background service shutdown complete."), std::string::npos) << out;
    EXPECT_EQ(err.find("ended: it crashed"), std::string::npos) << err;
    EXPECT_EQ(err.find("readPIDFromPeer"), std::string::npos) << err;
    if (c.when == When::page_loaded) {
      EXPECT_NE(out.find("[usage_flush] Frontend confirmed flush"), std::string::npos) << out << err;
      EXPECT_EQ(app.requested("POST", "/flush-seen"), 1u) << "app-exit-requested reached the page";
    }
    EXPECT_TRUE(wait_until([&] { return group_members(group).empty(); }))
        << "the program's group outlived it";
    EXPECT_TRUE(wait_until([&] { return live_servers_for(app.home()) == 0 && port_3415_is_free(); }));
  }
}

// Once the quit has begun the instance takes no more launches: a launch made while it flushes
// and cleans up waits for it to end, then starts itself, with its window and its link.
TEST_F(LifecycleE2e, ALaunchDuringTheQuitStartsTheNextInstanceWithItsLink) {
  // Reports the link the page was started with, and hears the exit request without confirming
  // it: the old instance waits its full flush time.
  const char* page =
      "window.__DESKTOP_INTERNALS__.invoke('deep_link|get_current', {})"
      "  .then((c) => fetch('/current', {method: 'POST', body: JSON.stringify(c)}));"
      "window.__DESKTOP_INTERNALS__.listen('app-exit-requested', () => fetch('/exit-heard', {method: "
      "'POST'}));";
  AppRun first({{"pageScript", page}}, FAST_TIMERS);
  ASSERT_TRUE(wait_until([&] { return first.requested("POST", "/current") == 1; }))
      << first.out() << first.err();
  first.signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return first.requested("POST", "/exit-heard") == 1; }))
      << first.out() << first.err();

  // The same user and home as the first: the same single-instance socket and stand-in.
  const std::string link = "tovrane://open?after=quit";
  AppRun second(json::object(), FAST_TIMERS,
                {{"HOME", first.home().string()},
                 {"XDG_RUNTIME_DIR", (first.dir() / "run").string()},
                 {"TOVRANE_TEST_USER_RUNTIME", (first.dir() / "run").string()},
                 {"XDG_CONFIG_HOME", (first.home() / ".config").string()},
                 {"TOVRANE_STANDIN_CONTROL", (first.dir() / "control.json").string()},
                 {"TOVRANE_STANDIN_LOG", first.requests_path().string()}},
                {}, {}, {link});
  auto first_status = first.wait_exit(60s);
  ASSERT_TRUE(first_status) << first.out() << first.err();
  EXPECT_EQ(first_status->code(), 0) << first_status->describe();

  ASSERT_TRUE(second.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << second.out() << second.err();
  ASSERT_TRUE(wait_until([&] { return first.requested("POST", "/current") == 2; }))
      << second.out() << second.err();
  std::vector<std::string> reported;
  for (const auto& r : first.requests())
    if (r.value("path", "") == "/current") reported.push_back(r.value("body", ""));
  EXPECT_EQ(json::parse(reported.back(), nullptr, false), json({link}));

  second.signal(SIGTERM);
  auto second_status = second.wait_exit(60s);
  ASSERT_TRUE(second_status) << second.out() << second.err();
  EXPECT_EQ(second_status->code(), 0) << second_status->describe();
  EXPECT_TRUE(wait_until([&] { return live_servers_for(first.home()) == 0; }));
}

// An exit signal while the main loop is stuck (a page call waits on an X server that stopped
// answering) is acted on without it: the fast clean-up, then the exit with status 0.
TEST_F(LifecycleE2e, AnExitSignalEndsTheProgramWhileItsMainLoopIsStuck) {
  test_display::Xvfb display({"-screen", "0", "1280x800x24"});
  ASSERT_FALSE(display.name().empty()) << "no display of the test's own";
  // Asks the X server for the window's origin over and over, each answer reported.
  const char* page =
      "setInterval(() => window.__DESKTOP_INTERNALS__.invoke('window|inner_position', {})"
      "  .then(() => fetch('/alive', {method: 'POST'})), 100);";
  AppRun app({{"pageScript", page}}, FAST_TIMERS, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/alive") > 0; })) << app.out() << app.err();
  auto servers = app.server_pids();
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_EQ(::kill(display.pid(), SIGSTOP), 0);
  // The X server runs again whatever the outcome, so that it can be ended.
  const sys::ScopeExit resume([pid = display.pid()] { ::kill(pid, SIGCONT); });
  // The page's calls stop being answered: the main loop waits on the X server.
  std::size_t seen = app.requested("POST", "/alive");
  auto quiet_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    const auto now = std::chrono::steady_clock::now();
    if (const auto n = app.requested("POST", "/alive"); n != seen) {
      seen = n;
      quiet_since = now;
    }
    return now - quiet_since >= 1s;
  })) << "the page's calls kept being answered";

  app.signal(SIGTERM);
  auto status = app.wait_exit(60s);
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_NE(
      app.err().find("📴 The main loop did not take the exit request within 5 s; shutting down without it"),
      std::string::npos)
      << app.err();
  EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  EXPECT_TRUE(group_members(servers.front()).empty());
  EXPECT_TRUE(wait_until([&] { return live_servers_for(app.home()) == 0 && port_3415_is_free(); }));
}

}  // namespace
}  // namespace lifecycle_e2e
