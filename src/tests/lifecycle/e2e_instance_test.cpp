// One instance, one link per launch: a launch never starts a second instance beside one that
// holds the instance lock but does not answer (stopped, or its main loop busy), it ends within
// its wait even when the instance's connection queue is full, a launch whose hand-over the
// instance took late is delivered once, a launch stopped while it waits leaves the instance
// alone, launches find the instance whatever their session variables say and when the places
// change under it (its runtime folder removed, the runtime folder made while it quits elsewhere),
// links handed over before the new page listens (launches during a slow Quit) all reach that
// page, its own too, and no instance ends the server of another (another home, or another run's
// server tree).
#include <sys/un.h>

#include <cstring>

#include "instance_folder.hpp"
#include "support/page_post.hpp"
#include "support/shared_instance_place.hpp"
#include "tests/lifecycle/e2e_fixture.hpp"

namespace lifecycle_e2e {
namespace {

using test_support::SharedInstancePlace;

// Reports the link the page started with, every link handed over later, and the exit request
// (which it never confirms: the instance waits its full flush time). The instance is stopped for
// seconds in these tests, and the page's first request after that may fail on the way.
const std::string LINK_PAGE =
    std::string(test_support::PAGE_POST) +
    "window.__DESKTOP_INTERNALS__.invoke('deep_link|get_current', {}).then((c) => post('/current', c));"
    "window.__DESKTOP_INTERNALS__.listen('deep-link://new-url', ({payload}) => post('/link', payload));"
    "window.__DESKTOP_INTERNALS__.listen('app-exit-requested', () => post('/exit-heard', null));";

// The same reports from a page that listens for links before it asks for the current one.
const std::string LISTEN_FIRST_PAGE =
    std::string(test_support::PAGE_POST) +
    "window.__DESKTOP_INTERNALS__.listen('deep-link://new-url', ({payload}) => post('/link', payload));"
    "window.__DESKTOP_INTERNALS__.invoke('deep_link|get_current', {}).then((c) => post('/current', c));"
    "window.__DESKTOP_INTERNALS__.listen('app-exit-requested', () => post('/exit-heard', null));";

std::string link(const std::string& name) {
  return "tovrane://open?" + name;
}

class Instance : public LifecycleE2e {
 public:
  // A later launch of the same user and home as `first` (the same user runtime folder and
  // stand-in), with `link`, a wait for the running instance of `wait_ms`, and `env` over the
  // session variables it has by default.
  static std::unique_ptr<AppRun> launch(const AppRun& first, const std::string& link, int wait_ms,
                                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::pair<std::string, std::string>> variables{
        {"HOME", first.home().string()},
        {"XDG_RUNTIME_DIR", (first.dir() / "run").string()},
        {"TOVRANE_TEST_USER_RUNTIME", (first.dir() / "run").string()},
        {"XDG_CONFIG_HOME", (first.home() / ".config").string()},
        {"TOVRANE_STANDIN_CONTROL", (first.dir() / "control.json").string()},
        {"TOVRANE_STANDIN_LOG", first.requests_path().string()}};
    variables.insert(variables.end(), env.begin(), env.end());
    return std::make_unique<AppRun>(
        json{{"pageScript", LINK_PAGE}}, fmt::format("{},instance_wait={}", FAST_TIMERS, wait_ms), variables,
        std::function<void(const fs::path&)>{}, std::vector<std::string>{}, std::vector<std::string>{link});
  }

  // Launches during a Quit whose page never confirms its flush: one becomes the next instance
  // with its own link, the others hand theirs over before its page exists. The page (`page`,
  // which reports as LINK_PAGE does) gets each of them once: its own as the current link, the
  // others as new links.
  static void expect_every_link_once(const std::string& page);

  // The bodies the page posted to `path`, parsed, in the order the stand-in logged them.
  static std::vector<json> posted(const AppRun& first, const std::string& path) {
    std::vector<json> bodies;
    for (const auto& r : first.requests())
      if (r.value("method", "") == "POST" && r.value("path", "") == path)
        bodies.push_back(json::parse(r.value("body", ""), nullptr, false));
    return bodies;
  }

  // The name of the instance's socket, whichever place it is in.
  static std::string socket_name(const AppRun& first) {
    return shell::plugins::instance_socket_name(fs::canonical(first.home()).string());
  }

  // The instance's socket in the run's runtime folder.
  static fs::path instance_socket(const AppRun& first) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(first.dir() / "run" / "com.tovrane.app", ec))
      if (entry.path().extension() == ".sock") return entry.path();
    return {};
  }
};

// The connections waiting in the accept queue of the listening unix socket `path` (what `ss`
// shows as its Recv-Q); -1 when it is not found.
int queued_connections(const fs::path& path) {
  FILE* pipe = ::popen("ss -xlnH", "r");
  if (pipe == nullptr) return -1;
  int queued = -1;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::istringstream fields(buffer);
    std::string kind, state, local;
    int recv_q = 0, send_q = 0;
    if (fields >> kind >> state >> recv_q >> send_q >> local && local == path.string()) queued = recv_q;
  }
  ::pclose(pipe);
  return queued;
}

// A running instance (with `timers`) with the link page loaded, then stopped (SIGSTOP): it holds
// its lock and accepts nothing, which to a launch looks like a main loop busy for longer than it
// waits. It runs again when the test resumes it, or at the end.
struct StoppedInstance {
  explicit StoppedInstance(const std::string& timers = FAST_TIMERS)
      : first({{"pageScript", LINK_PAGE}}, timers) {
    EXPECT_TRUE(wait_until([&] { return Instance::posted(first, "/current").size() == 1; }))
        << first.out() << first.err();
    socket_path = Instance::instance_socket(first);
    EXPECT_FALSE(socket_path.empty());
    first.signal(SIGSTOP);
  }
  ~StoppedInstance() { resume(); }
  void resume() { ::kill(first.pid(), SIGCONT); }

  // Resumed, the instance takes one more launch; the links its page heard once that one's is
  // there (the instance handles launches in order, so every earlier one is there too).
  std::vector<json> links_after_a_last_launch() {
    resume();
    auto last = Instance::launch(first, link("last"), 60'000);
    const auto status = last->wait_exit(60s);
    EXPECT_TRUE(status && status->code() == 0) << last->err();
    EXPECT_TRUE(wait_until([&] {
      for (const auto& body : Instance::posted(first, "/link"))
        if (body == json({link("last")})) return true;
      return false;
    })) << first.out()
        << first.err();
    EXPECT_EQ(first.server_pids().size(), 1u) << "a second server started";
    EXPECT_TRUE(first.running());
    return Instance::posted(first, "/link");
  }

  AppRun first;
  fs::path socket_path;
};

TEST_F(Instance, ALaunchNeverStartsASecondInstanceBesideOneThatDoesNotAnswer) {
  StoppedInstance stopped;
  auto refused = launch(stopped.first, link("refused"), 3'000);
  const auto status = refused->wait_exit(60s);
  ASSERT_TRUE(status) << "the launch did not end: " << refused->err();
  EXPECT_EQ(status->code(), 1) << refused->err();
  EXPECT_NE(
      refused->err().find(fmt::format(
          "❌ Another instance is running (process {}) and does not answer; this launch does not start a second one",
          stopped.first.pid())),
      std::string::npos)
      << refused->err();
  EXPECT_EQ(refused->out().find("[test] page-load"), std::string::npos) << "a second instance started";
  // The launch said it failed: its link, read once the instance runs again, is dropped.
  EXPECT_EQ(stopped.links_after_a_last_launch(), std::vector<json>{json({link("last")})});
}

TEST_F(Instance, ALaunchEndsAtItsDeadlineWhenTheInstancesQueueIsFull) {
  StoppedInstance stopped;
  std::vector<sys::UniqueFd> queued;
  for (int i = 0; i < 4096; ++i) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stopped.socket_path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 4096u) << "the queue never filled";
  auto full = launch(stopped.first, link("full"), 3'000);
  const auto status = full->wait_exit(60s);
  ASSERT_TRUE(status) << "the launch did not end: " << full->err();
  EXPECT_EQ(status->code(), 1) << full->err();
  queued.clear();
  EXPECT_EQ(stopped.links_after_a_last_launch(), std::vector<json>{json({link("last")})});
}

TEST_F(Instance, ALaunchTheInstanceTakesLateIsDeliveredOnce) {
  // The instance gives a connection a shortened time to deliver its line.
  constexpr auto CONNECTION_DEADLINE = 1s;
  StoppedInstance stopped(fmt::format("{},instance_connection_deadline={}", FAST_TIMERS,
                                      std::chrono::milliseconds(CONNECTION_DEADLINE).count()));
  auto delayed = launch(stopped.first, link("delayed"), 120'000);
  ASSERT_TRUE(wait_until([&] { return queued_connections(stopped.socket_path) == 1; }))
      << "the launch's connection never waited in the instance's queue: " << delayed->err();
  // The stop the scenario is about, counted from the launch's line waiting in the queue: longer
  // than the instance gives a connection, so a deadline counted from the connect would have passed.
  std::this_thread::sleep_for(2 * CONNECTION_DEADLINE);
  stopped.resume();
  const auto status = delayed->wait_exit(60s);
  ASSERT_TRUE(status) << delayed->err();
  EXPECT_EQ(status->code(), 0) << delayed->err();
  EXPECT_EQ(stopped.links_after_a_last_launch(),
            (std::vector<json>{json({link("delayed")}), json({link("last")})}));
}

void Instance::expect_every_link_once(const std::string& page) {
  AppRun first({{"pageScript", page}}, FAST_TIMERS);
  ASSERT_TRUE(wait_until([&] { return posted(first, "/current").size() == 1; }))
      << first.out() << first.err();
  first.signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return posted(first, "/exit-heard").size() == 1; }))
      << first.out() << first.err();

  const std::vector<std::string> links{link("a"), link("b"), link("c"), link("d")};
  std::vector<std::unique_ptr<AppRun>> launches;
  for (const auto& l : links) launches.push_back(launch(first, l, 60'000));
  const auto first_status = first.wait_exit(60s);
  ASSERT_TRUE(first_status) << first.out() << first.err();

  // All but one hand over and leave; that one shows the page.
  std::optional<std::size_t> instance;
  for (std::size_t i = 0; i < launches.size(); ++i) {
    ASSERT_TRUE(wait_until([&] {
      return !launches[i]->running() ||
             launches[i]->out().find("[test] page-load finished main http://127.0.0.1:3415/\n") !=
                 std::string::npos;
    })) << launches[i]->err();
    if (!launches[i]->running()) {
      const auto status = launches[i]->wait_exit(1s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code(), 0) << launches[i]->err();
    } else {
      EXPECT_FALSE(instance) << "two instances run";
      instance = i;
    }
  }
  ASSERT_TRUE(instance);
  ASSERT_TRUE(wait_until([&] {
    return posted(first, "/current").size() == 2 && posted(first, "/link").size() == 3;
  })) << launches[*instance]->out()
      << launches[*instance]->err();
  EXPECT_EQ(posted(first, "/current").back(), json({links[*instance]}));
  std::vector<std::string> received;
  for (const auto& body : posted(first, "/link")) received.push_back(body.at(0).get<std::string>());
  std::vector<std::string> expected = links;
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(*instance));
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, expected);
  launches[*instance]->signal(SIGTERM);
  EXPECT_TRUE(launches[*instance]->wait_exit(60s));
}

TEST_F(Instance, LinksHandedOverBeforeThePageListensAllReachIt) {
  expect_every_link_once(LINK_PAGE);
}

TEST_F(Instance, APageThatListensBeforeItReadsTheCurrentLinkGetsItsOwnLinkToo) {
  expect_every_link_once(LISTEN_FIRST_PAGE);
}

// A launch that waits for a stopped instance and is then told to exit (Ctrl+C, a closed
// terminal) ends at once with a failure: it owns nothing, so it ends nothing of the instance's.
TEST_F(Instance, ALaunchStoppedWhileItWaitsLeavesTheInstanceAlone) {
  StoppedInstance stopped;
  const auto servers = stopped.first.server_pids();
  ASSERT_EQ(servers.size(), 1u);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto waiting = launch(stopped.first, link("abandoned"), 120'000);
    // Said as the wait begins, not when it is over.
    ASSERT_TRUE(waiting->wait_for_err("⏳ Waiting for the running instance to answer or to end\n"))
        << waiting->err();
    waiting->signal(sig);
    const auto status = waiting->wait_exit(60s);
    ASSERT_TRUE(status) << "the launch did not end: " << waiting->err();
    EXPECT_EQ(status->code(), 1) << waiting->err();
    EXPECT_NE(waiting->err().find("the launch is abandoned"), std::string::npos) << waiting->err();
    EXPECT_EQ(waiting->err().find("Asking process"), std::string::npos) << waiting->err();
    EXPECT_EQ(waiting->out().find("[test] page-load"), std::string::npos)
        << "the launch started as an instance";
    EXPECT_EQ(::kill(servers[0], 0), 0) << "the instance's server was ended";
  }
  // Its server still the one it started, the instance takes the next launch; the abandoned
  // launches' links, read once it runs again, are dropped.
  EXPECT_EQ(stopped.links_after_a_last_launch(), std::vector<json>{json({link("last")})});
  EXPECT_EQ(stopped.first.server_pids(), servers);
}

// Where the instance meets later launches follows from the user, not from the session's
// variables: launches whose environment differs from the instance's all hand over to it.
TEST_F(Instance, LaunchesFindTheInstanceWhateverTheirSessionVariablesSay) {
  AppRun first({{"pageScript", LINK_PAGE}}, FAST_TIMERS);
  ASSERT_TRUE(wait_until([&] { return posted(first, "/current").size() == 1; }))
      << first.out() << first.err();
  const TempDir elsewhere("tovrane-elsewhere");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"no runtime folder in the environment", {{"XDG_RUNTIME_DIR", ""}}},
      {"another runtime folder in the environment", {{"XDG_RUNTIME_DIR", elsewhere.path().string()}}},
      {"the home folder with a trailing slash", {{"HOME", first.home().string() + "/"}}},
      {"the home folder through a link", {{"HOME", (elsewhere.path() / "home-link").string()}}},
  };
  fs::create_directory_symlink(first.home(), elsewhere.path() / "home-link");
  std::vector<json> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string l = link(std::to_string(expected.size()));
    auto later = launch(first, l, 60'000, c.env);
    const auto status = later->wait_exit(60s);
    ASSERT_TRUE(status) << later->err();
    EXPECT_EQ(status->code(), 0) << later->err();
    EXPECT_EQ(later->out().find("[test] page-load"), std::string::npos) << "a second instance started";
    expected.push_back(json({l}));
    EXPECT_TRUE(wait_until([&] { return posted(first, "/link") == expected; })) << first.err();
  }
  EXPECT_EQ(first.server_pids().size(), 1u) << "a second server started";
}

// The runtime folder goes while the instance runs (the user's last logout removes it, with a
// program left running from another session): the instance listens again elsewhere, and a later
// launch hands over to it rather than start a second instance that would fight it over the port.
TEST_F(Instance, ALaunchAfterTheRuntimeFolderWentHandsOverToTheInstance) {
  SharedInstancePlace shared;  // where the instance may listen again
  // The user's runtime folder, the instance's alone (the session's own folder stays).
  const TempDir user("tovrane-logout");
  const fs::path runtime = user.path() / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::vector<std::pair<std::string, std::string>> session{
      {"TOVRANE_TEST_USER_RUNTIME", runtime.string()}};
  AppRun first({{"pageScript", LINK_PAGE}}, FAST_TIMERS, session);
  shared.remove_at_end(socket_name(first));
  ASSERT_TRUE(wait_until([&] { return posted(first, "/current").size() == 1; }))
      << first.out() << first.err();
  ASSERT_TRUE(fs::is_directory(runtime / "com.tovrane.app"));
  fs::remove_all(runtime);

  auto later = launch(first, link("after-logout"), 60'000, session);
  ASSERT_TRUE(wait_until([&] {
    return !later->running() || later->out().find("[test] page-load") != std::string::npos;
  })) << later->err();
  const auto status = later->wait_exit(1s);
  ASSERT_TRUE(status) << "a second instance started: " << later->out() << later->err();
  EXPECT_EQ(status->code(), 0) << later->err();
  EXPECT_TRUE(wait_until([&] {
    return posted(first, "/link") == std::vector<json>{json({link("after-logout")})};
  })) << first.err();
  EXPECT_NE(first.err().find("⚠️  The single-instance socket "), std::string::npos) << first.err();
  EXPECT_EQ(first.server_pids().size(), 1u) << "a second server started";
  EXPECT_TRUE(first.running());
  first.signal(SIGTERM);
  EXPECT_TRUE(first.wait_exit(60s));
}

// An instance that started before the user's runtime folder existed (it meets launches in the
// shared temporary folder, or the home folder's cache) quits; a launch made meanwhile, once the
// runtime folder has come into being (a login), waits for it to end before it starts, and neither
// asks the other's server to exit.
TEST_F(Instance, ALaunchDuringAQuitInAnotherPlaceWaitsForTheInstanceToEnd) {
  SharedInstancePlace shared;  // where the instance listens before the login
  const TempDir user("tovrane-login");
  const fs::path runtime = user.path() / "run";
  const std::vector<std::pair<std::string, std::string>> login{
      {"TOVRANE_TEST_USER_RUNTIME", runtime.string()}};
  AppRun first({{"pageScript", LINK_PAGE}}, FAST_TIMERS, login);
  shared.remove_at_end(socket_name(first));
  ASSERT_TRUE(wait_until([&] { return posted(first, "/current").size() == 1; }))
      << first.out() << first.err();
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  first.signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return posted(first, "/exit-heard").size() == 1; }))
      << first.out() << first.err();

  auto next = launch(first, link("next"), 60'000, login);
  const auto first_status = first.wait_exit(60s);
  ASSERT_TRUE(first_status) << first.out() << first.err();
  EXPECT_EQ(first_status->code(), 0) << first_status->describe();
  ASSERT_TRUE(next->wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
      << next->out() << next->err();
  EXPECT_NE(next->err().find("⏳ Waiting for the running instance to answer or to end\n"), std::string::npos)
      << next->err();
  EXPECT_TRUE(wait_until([&] { return posted(first, "/current").size() == 2; })) << next->err();
  EXPECT_EQ(posted(first, "/current").back(), json({link("next")}));
  EXPECT_EQ(first.out().find("Asking process"), std::string::npos) << first.out();
  EXPECT_EQ(next->out().find("Asking process"), std::string::npos) << next->out();
  EXPECT_EQ(first.server_pids().size(), 2u);
  next->signal(SIGTERM);
  EXPECT_TRUE(next->wait_exit(60s));
}

// The status line of the answer to GET /ping on 127.0.0.1:3415; "" when none came.
std::string ping_status_line() {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(test_support::HANG_GUARD).count()),
      0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3415);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:3415\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  std::string answer;
  char buffer[1024];
  for (ssize_t n;
       answer.find("\r\n") == std::string::npos && (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer.substr(0, answer.find("\r\n"));
}

// Separate homes are separate instances, but there is one port: an instance of another home
// neither starts by ending the running instance's server nor ends it as it quits. Its start
// fails, naming that instance, and the running instance's server serves on.
TEST_F(Instance, AnInstanceOfAnotherHomeLeavesTheRunningInstancesServerAlone) {
  AppRun first({{"pageScript", LINK_PAGE}}, FAST_TIMERS);
  ASSERT_TRUE(wait_until([&] { return posted(first, "/current").size() == 1; }))
      << first.out() << first.err();
  const auto servers = first.server_pids();
  ASSERT_EQ(servers.size(), 1u);

  AppRun other(json::object(), FAST_TIMERS);  // a home and runtime folder of its own
  ASSERT_TRUE(wait_until([&] {
    return loading_page_status(other.out()).is_object() ||
           other.out().find("[test] page-load finished main http://127.0.0.1:3415") != std::string::npos;
  })) << other.out()
      << other.err();
  const auto shown = loading_page_status(other.out());
  ASSERT_TRUE(shown.is_object()) << other.out();
  const std::string text = shown.value("text", "");
  EXPECT_EQ(
      text.rfind(fmt::format("Error: Port 3415 on 127.0.0.1 is held by the local web server of another "
                             "running instance of this app: process {} with the home folder \"{}\" (its "
                             "server is process {}).",
                             first.pid(), first.home().string(), servers[0]),
                 0),
      0u)
      << text;
  other.signal(SIGTERM);
  const auto status = other.wait_exit(60s);
  ASSERT_TRUE(status) << other.out() << other.err();
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_EQ(other.out().find("Asking process"), std::string::npos) << other.out();
  EXPECT_NE(other.out().find(fmt::format("🔒 Leaving process {} on port 3415 alone", servers[0])),
            std::string::npos)
      << other.out();

  EXPECT_EQ(::kill(servers[0], 0), 0) << "the instance's server was ended";
  EXPECT_EQ(ping_status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(first.server_pids(), servers);
  EXPECT_EQ(first.out().find("Watchdog detected"), std::string::npos) << first.out();
}

// A launch started from inside the instance's server tree (the server opening a link) inherits
// the tree's mark; the program drops it at entry, so that the server's stop does not end it.
TEST_F(Instance, ALaunchFromInsideTheServersTreeOutlivesThatServersStop) {
  AppRun first({{"pageScript", LINK_PAGE}}, FAST_TIMERS);
  ASSERT_TRUE(wait_until([&] { return posted(first, "/current").size() == 1; }))
      << first.out() << first.err();
  const auto servers = first.server_pids();
  ASSERT_EQ(servers.size(), 1u);
  const std::string environment = read_text(fmt::format("/proc/{}/environ", servers[0]));
  const std::string name = "TOVRANE_SERVER_TREE=";
  const auto at = environment.find(name);
  ASSERT_NE(at, std::string::npos);
  const std::string mark = environment.substr(at, environment.find('\0', at) - at);

  // A home of its own (a separate instance), and no server of its own.
  AppRun launched(json::object(), FAST_TIMERS, {{"TOVRANE_SERVER_TREE", mark.substr(name.size())}}, {}, {},
                  {"--test-no-server"});
  ASSERT_TRUE(launched.wait_for_out("[test] page-load finished main ")) << launched.out() << launched.err();
  EXPECT_EQ(read_text(fmt::format("/proc/{}/environ", launched.pid())).find(mark), std::string::npos);

  first.signal(SIGTERM);
  const auto status = first.wait_exit(60s);
  ASSERT_TRUE(status) << first.out() << first.err();
  EXPECT_TRUE(launched.running()) << launched.out() << launched.err();
  launched.signal(SIGTERM);
  const auto launched_status = launched.wait_exit(60s);
  ASSERT_TRUE(launched_status);
  EXPECT_EQ(launched_status->code(), 0) << launched_status->describe();
}

// Links wait for a page that listens for them, 64 at most: a launch whose link could not be kept
// is refused before it is acknowledged, so that it fails where its user sees it.
TEST_F(Instance, ALinkPastTheHeldLimitIsRefusedBeforeItIsAcknowledged) {
  // A page that never listens for links: every link handed over is held.
  AppRun first(json::object(), FAST_TIMERS);
  ASSERT_TRUE(first.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << first.err();
  ASSERT_TRUE(wait_until([&] { return !instance_socket(first).empty(); }));
  // The instance's answer to one hand-over line sent straight to its socket.
  const auto answer_to = [&](const std::string& l) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", instance_socket(first).c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 'x';
    const std::string line = json({{"cwd", "/"}, {"args", {"tovrane", l}}}).dump() + "\n";
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return 'x';
    char answer = 0;
    return ::recv(fd.get(), &answer, 1, 0) == 1 ? answer : 'x';
  };
  for (int i = 0; i < 64; ++i) ASSERT_EQ(answer_to(link(std::to_string(i))), '1') << i;
  EXPECT_EQ(answer_to(link("65th")), '0');
  // A launch with one more link says so and fails; one without a link is still taken.
  auto refused = launch(first, link("refused"), 60'000);
  const auto status = refused->wait_exit(test_support::HANG_GUARD);
  ASSERT_TRUE(status) << refused->err();
  EXPECT_EQ(status->code(), 1) << refused->err();
  EXPECT_NE(
      refused->err().find("❌ The running instance did not take this launch: its page has too many links "
                          "waiting\n"),
      std::string::npos)
      << refused->err();
  EXPECT_EQ(first.err().find("A link was dropped"), std::string::npos) << first.err();
  EXPECT_EQ(answer_to("--no-link"), '1');
}

}  // namespace
}  // namespace lifecycle_e2e
