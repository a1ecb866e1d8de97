// Another user's program answering on the server's port: never taken for the server.
#include "tests/lifecycle/e2e_fixture.hpp"

namespace lifecycle_e2e {
namespace {

// A listener of another user on port 3415 that port clean-up cannot stop (the program runs
// without the power to signal or inspect other users' processes, as any ordinary user does) and
// that answers the readiness probe: the program does not take it for its server. The start
// fails with a text naming the port and the listener's owner, and no window loads its pages.
class ForeignListener {
 public:
  // `v6_only`: on every IPv6 address only, where no connection to 127.0.0.1 can reach it.
  explicit ForeignListener(const fs::path& log, bool v6_only = false) : log_(log) {
    sys::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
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
  ~ForeignListener() { (void)child_.end({}); }
  std::string requests() const { return read_text(log_); }
  bool listening() const { return requests().find("listening\n") != std::string::npos; }

 private:
  fs::path log_;
  process::Child child_;
};

TEST_F(LifecycleE2e, AnotherUsersListenerOnThePortIsNeverTakenForTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  TempDir folder("tovrane-foreign");
  folder.keep_when_failed();
  const fs::path dir = folder.path();
  ForeignListener foreign(dir / "foreign.log");
  ASSERT_TRUE(wait_until([&] { return foreign.listening(); })) << foreign.requests();

  // Our server boots slowly, so the foreign answer comes first (it could not listen anyway).
  AppRun app({{"listenDelayMs", 3000}}, "http_deadline=20000,term_grace=100", {}, {},
             {"setpriv", "--inh-caps=-kill,-sys_ptrace", "--bounding-set=-kill,-sys_ptrace"});
  ASSERT_TRUE(wait_until([&] {
    auto out = app.out();
    return out.find("[test] loading-page-status ") != std::string::npos ||
           out.find("[test] page-load finished main http://127.0.0.1:3415") != std::string::npos;
  })) << app.out()
      << app.err();
  auto out = app.out();
  EXPECT_EQ(out.find("[test] page-load finished main http://127.0.0.1:3415"), std::string::npos)
      << "the main window loaded the foreign page";
  EXPECT_EQ(out.find("🌐 App URL"), std::string::npos);
  auto shown = loading_page_status(out);
  ASSERT_TRUE(shown.is_object()) << out;
  auto text = shown.value("text", "");
  EXPECT_EQ(
      text.rfind(
          "Error: Port 3415 on 127.0.0.1 is held by another program, not by the Node.js server this app started: a process of user nobody (uid 65534) that this app cannot inspect. The app will not use it; close that program or free the port, then retry.",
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
}

// Another user's listener on [::]:3415 that takes IPv6 connections only cannot answer on
// 127.0.0.1: the program, unable to signal or inspect it, starts its own server beside it and
// takes it for what it is, its own; the foreign listener is left alone.
TEST_F(LifecycleE2e, AnotherUsersIpv6OnlyListenerDoesNotStopTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  TempDir folder("tovrane-foreign");
  folder.keep_when_failed();
  const fs::path dir = folder.path();
  ForeignListener foreign(dir / "foreign.log", true);
  ASSERT_TRUE(wait_until([&] { return foreign.listening(); })) << foreign.requests();

  AppRun app(json::object(), "http_deadline=20000,term_grace=100", {}, {},
             {"setpriv", "--inh-caps=-kill,-sys_ptrace", "--bounding-set=-kill,-sys_ptrace"});
  ASSERT_TRUE(wait_until([&] {
    auto out = app.out();
    return out.find("[test] loading-page-status ") != std::string::npos ||
           out.find("[test] page-load finished main http://127.0.0.1:3415/") != std::string::npos;
  })) << app.out()
      << app.err();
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
}

}  // namespace
}  // namespace lifecycle_e2e
