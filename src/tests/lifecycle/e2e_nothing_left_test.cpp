// Nothing of a run outlives it, and the server it started is always known as its own: the
// server's whole process group ends with a program that was killed (workers and a child that
// listens included), and so does a worker that forked twice and left the server's session; a
// server slow to accept is still judged ours; the work folders a killed run left in the
// temporary folder go at the next start, and a quit during the runtime download takes its
// partial archive with it.
#include <sys/file.h>

#include "tests/lifecycle/e2e_fixture.hpp"

namespace lifecycle_e2e {
namespace {

using test_support::processes_with_home;

// The process group of a process, from field 5 of its stat line; none when it is gone.
std::optional<pid_t> group_of(pid_t pid) {
  const auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  long ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return static_cast<pid_t>(pgrp);
}

// The entries of `folder` whose names start with `prefix`.
std::vector<std::string> entries_named(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    auto name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

TEST_F(LifecycleE2e, NothingOfTheServersGroupOutlivesAKilledProgram) {
  struct Case {
    const char* name;
    json control;
    bool stopped_first;
    std::size_t group_size;  // the server, what it started in its group and the sentinel
  } cases[] = {
      {"a server with a worker; the program killed", {{"worker", true}}, false, 3},
      {"a server whose child listens; the program stopped, then killed", {{"listenInChild", true}}, true, 3},
      {"a server with a worker in a session of its own; the program killed",
       {{"detachedWorker", true}},
       false,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppRun app(c.control, FAST_TIMERS);
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
        << app.out() << app.err();
    auto listening = app.server_pids();
    ASSERT_EQ(listening.size(), 1u);
    auto group = group_of(listening.front());
    ASSERT_TRUE(group);
    EXPECT_EQ(group_members(*group).size(), c.group_size);
    ASSERT_GE(processes_with_home(app.home().string()).size(), 2u);

    if (c.stopped_first) app.signal(SIGSTOP);
    app.signal(SIGKILL);
    auto status = app.wait_exit();
    ASSERT_TRUE(status) << app.out() << app.err();
    EXPECT_EQ(status->signal(), SIGKILL);
    // A bound against a hang: the group goes as the program goes.
    EXPECT_TRUE(wait_until([&] {
      return group_members(*group).empty() && processes_with_home(app.home().string()).empty() &&
             port_3415_is_free();
    })) << "left: "
        << group_members(*group).size() << " of the group, "
        << processes_with_home(app.home().string()).size() << " of the run";
  }
}

// The pid of the worker in a session of its own that the stand-in server reported starting.
std::optional<pid_t> detached_worker(const AppRun& app) {
  for (const auto& r : app.requests())
    if (r.value("event", "") == "detached worker") return r["worker"].get<pid_t>();
  return std::nullopt;
}

// A worker the server started in a session of its own (outside its process group) ends with
// the server at a Quit: it is found through the process tree.
TEST_F(LifecycleE2e, AWorkerThatLeftTheServersGroupEndsAtQuit) {
  AppRun app({{"detachedWorker", true}}, FAST_TIMERS);
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << app.out() << app.err();
  const auto worker = detached_worker(app);
  ASSERT_TRUE(worker);
  const auto worker_group = group_of(*worker);
  ASSERT_TRUE(worker_group);
  EXPECT_EQ(*worker_group, *worker) << "the worker leads a group (and session) of its own";

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);
  EXPECT_TRUE(wait_until([&] { return processes_with_home(app.home().string()).empty(); }))
      << processes_with_home(app.home().string()).size() << " processes of the run are left";
}

// A worker that forked twice and left the server's session (its parent is gone at once, so it is
// no child of the server's tree) ends with the server all the same: at a Quit, also when the
// server started it while it handled the SIGTERM, and when the program was killed.
TEST_F(LifecycleE2e, AWorkerThatForkedTwiceAndLeftTheSessionEndsWithTheServer) {
  struct Case {
    const char* name;
    const char* when;  // the stand-in's `escapedWorker`
    int signal;        // to the program
  } cases[] = {
      {"started at boot; a Quit", "boot", SIGTERM},
      {"started while the server handled the SIGTERM; a Quit", "sigterm", SIGTERM},
      {"started at boot; the program killed", "boot", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A grace that the server ends: it starts the worker before it exits at the SIGTERM.
    AppRun app({{"escapedWorker", c.when}},
               "watchdog_interval=300,watchdog_restart_delay=200,term_grace=60000,http_deadline=20000");
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
        << app.out() << app.err();
    const auto escaped = [&] { return processes_with_home(app.home().string(), "100001"); };
    const auto started = [&] {
      for (const auto& r : app.requests())
        if (r.value("event", "") == "escaped worker") return true;
      return false;
    };
    if (std::string_view(c.when) == "boot") {
      ASSERT_TRUE(wait_until([&] { return escaped().size() == 1; }));
      const pid_t worker = escaped().front();
      EXPECT_EQ(group_of(worker), worker) << "the worker leads a session of its own";
    }

    app.signal(c.signal);
    auto status = app.wait_exit();
    ASSERT_TRUE(status) << app.out() << app.err();
    if (c.signal == SIGTERM) {
      EXPECT_EQ(status->code(), 0) << status->describe();
    } else {
      EXPECT_EQ(status->signal(), SIGKILL);
    }
    EXPECT_TRUE(started()) << "the server never started the worker";
    // A bound against a hang: the worker goes as the program goes.
    EXPECT_TRUE(wait_until([&] {
      return escaped().empty() && processes_with_home(app.home().string()).empty();
    })) << escaped().size()
        << " escaped worker(s) left; " << app.out() << app.err();
  }
}

// The server answers /ping and then keeps its event loop busy for 3.5 s: it accepts no
// connection then, and is still the program's own server.
TEST_F(LifecycleE2e, AServerSlowToAcceptIsStillOurs) {
  AppRun app({{"busyAfterPingMs", 3500}}, FAST_TIMERS);
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << app.out() << app.err();
  EXPECT_EQ(app.err().find("is held by another program"), std::string::npos) << app.err();
  EXPECT_EQ(app.server_pids().size(), 1u) << "the server was started once";
  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);
}

// What a killed run left in the temporary folder (a download folder with its partial archive,
// a loading page copy) goes at the next start; a folder that a live process holds stays.
TEST_F(LifecycleE2e, LeftoversOfKilledRunsGoAtStartAndLiveOnesStay) {
  // The run's TMPDIR, kept for a look when the test failed.
  TempDir tmp("tovrane-tmpdir");
  tmp.keep_when_failed();
  for (const char* name :
       {"tovrane-node-download-Ab12Cd", "tovrane-loading-Ab12Cd", "tovrane-node-download-Live01"}) {
    fs::create_directory(tmp.path() / name);
    std::ofstream(tmp.path() / name / "partial") << "left behind";
  }
  // A live run's folder: its maker holds it locked.
  sys::UniqueFd held(
      ::open((tmp.path() / "tovrane-node-download-Live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  AppRun app(json::object(), FAST_TIMERS, {{"TMPDIR", tmp.path().string()}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << app.out() << app.err();
  EXPECT_NE(app.out().find("🧹 Removed 1 leftover Node.js download folder(s)"), std::string::npos)
      << app.out();
  EXPECT_NE(app.out().find("🧹 Removed 1 leftover loading page folder(s)"), std::string::npos) << app.out();
  EXPECT_EQ(entries_named(tmp.path(), "tovrane-node-download-"),
            std::vector<std::string>{"tovrane-node-download-Live01"});
  EXPECT_TRUE(entries_named(tmp.path(), "tovrane-loading-").empty()) << "the server answered: the copy went";

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(entries_named(tmp.path(), "tovrane-"), std::vector<std::string>{"tovrane-node-download-Live01"});
}

// A download server that sends the start of a large archive and then nothing more.
class StallingDownload {
 public:
  StallingDownload() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("the download server could not listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingDownload() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    std::vector<sys::UniqueFd> connections;
    while (!stop_) {
      sys::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) break;
      char request[4096];
      (void)::recv(connection.get(), request, sizeof request, 0);
      std::string start =
          "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: 104857600\r\n\r\n";
      start += std::string(1 << 20, 'x');
      (void)::send(connection.get(), start.data(), start.size(), MSG_NOSIGNAL);
      connections.push_back(std::move(connection));  // held open, silent, until the end
    }
  }

  sys::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every runtime before the download fails (the server never answers), the download stalls, and
// the program is asked to quit meanwhile: its partial archive goes with it.
TEST_F(LifecycleE2e, AQuitDuringTheRuntimeDownloadLeavesNoPartialArchive) {
  // The run's TMPDIR, kept for a look when the test failed.
  TempDir tmp("tovrane-tmpdir");
  tmp.keep_when_failed();
  StallingDownload server;
  AppRun app({{"pingStatus", 503}}, "http_deadline=1500,term_grace=100",
             {{"TMPDIR", tmp.path().string()}, {"NODEJS_DIST_BASE_URL", server.base_url()}});
  ASSERT_TRUE(app.wait_for_out("📥 Downloading Node.js from " + server.base_url())) << app.out() << app.err();
  auto has_partial_archive = [&] {
    for (const auto& name : entries_named(tmp.path(), "tovrane-node-download-")) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(tmp.path() / name, ec))
        if (fs::file_size(entry.path(), ec) > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(has_partial_archive)) << app.out() << app.err();

  app.signal(SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_TRUE(entries_named(tmp.path(), "tovrane-").empty()) << app.out();
}

}  // namespace
}  // namespace lifecycle_e2e
