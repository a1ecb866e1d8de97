// The browser launch broker over real loopback connections (a raw-socket client and curl),
// with a fake browser in the applications folder of a private HOME that records its
// arguments, descriptors, environment and session.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "dedicated_browser/broker.hpp"
#include "dedicated_browser/launch.hpp"
#include "dedicated_browser/request.hpp"
#include "dedicated_browser/serve.hpp"
#include "node/launch.hpp"
#include "common/unique_fd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using dedicated_browser::BrowserLaunchBroker;
using test_support::TempDir;
using test_support::wait_until;

constexpr const char* FAKE_BROWSER = R"(#!/usr/bin/python3
import json, os, sys
fds = []
for fd in range(0, 1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
record = {"args": sys.argv[1:], "fds": fds, "env": dict(os.environ),
          "pid": os.getpid(), "session": os.getsid(0),
          "stdio": [os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2)]}
folder = os.path.join(os.environ["HOME"], "records")
os.makedirs(folder, exist_ok=True)
temporary = os.path.join(folder, ".%d" % os.getpid())
with open(temporary, "w") as out:
    json.dump(record, out)
os.rename(temporary, os.path.join(folder, "%d.json" % os.getpid()))
)";

const std::string PROFILE = "0123456789abcdef0123456789abcdef";

int port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

sys::UniqueFd connect_to(int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Everything the broker sends until it closes (bounded).
std::string read_all(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 200};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string round_trip(int port, const std::string& request) {
  auto fd = connect_to(port);
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return read_all(fd.get());
}

std::string reply(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} Result\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path());
    const fs::path browser = home_.path() / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
    fs::create_directories(browser.parent_path());
    std::ofstream(browser) << FAKE_BROWSER;
    fs::permissions(browser, fs::perms::owner_all);
    state_ = (home_.path() / "state").string();
    auto started = BrowserLaunchBroker::start(state_);
    ASSERT_TRUE(started) << started.error();
    broker_ = *started;
    port_ = port_of(broker_->launch_url());
    host_ = fmt::format("127.0.0.1:{}", port_);
  }
  void TearDown() override {
    // The fake browsers outlive their launch, as real ones do: the test waits for them before its
    // folder, where they write their records, is removed.
    EXPECT_TRUE(wait_until([] { return dedicated_browser::testing::unreaped_browsers() == 0; }));
    dedicated_browser::testing::set_connection_deadline(2s);
    dedicated_browser::testing::set_eviction_grace(1s);
  }

  std::string body(const std::string& profile_json_extra = "") const {
    return fmt::format(R"({{"browser":"chrome","profileDirectory":"{}/profiles/{}"{}}})", state_, PROFILE,
                       profile_json_extra);
  }
  std::string request(const std::string& body_text, const std::string& extra_headers = "",
                      std::string authorization = "") const {
    if (authorization.empty()) authorization = "Authorization: Bearer " + broker_->token() + "\r\n";
    return fmt::format("POST /launch HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n{}\r\n{}", host_,
                       authorization, body_text.size(), extra_headers, body_text);
  }
  std::vector<json> records() const {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_.path() / "records", ec)) {
      if (entry.path().extension() == ".json") out.push_back(json::parse(std::ifstream(entry.path())));
    }
    return out;
  }

  TempDir home_{"tovrane-broker"};
  test_support::ScopedEnv env_;  // outlives the broker, whose launches read it
  std::string state_;
  std::shared_ptr<BrowserLaunchBroker> broker_;
  int port_ = 0;
  std::string host_;
};

TEST_F(Broker, ValidRequestStartsTheBrowserWithExactlyItsArgumentsAndNoOtherDescriptors) {
  EXPECT_EQ(round_trip(port_, request(body(R"(,"debuggingPort":9333)"))), reply(200, "{}"));
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }));
  const json record = records().front();
  const std::string canonical = fs::canonical(fs::path(state_) / "profiles" / PROFILE).string();
  EXPECT_EQ(record["args"], json({"--user-data-dir=" + canonical, "--remote-debugging-port=9333",
                                  "--remote-debugging-address=127.0.0.1", "--no-first-run",
                                  "--no-default-browser-check", "--new-window", "about:blank"}));
  EXPECT_EQ(record["fds"], json({0, 1, 2}));
  EXPECT_EQ(record["stdio"], json({"/dev/null", "/dev/null", "/dev/null"}));
  // The browser is meant to outlive the program: it leads a session of its own, out of reach of
  // the signals a terminal sends to the program's process group.
  EXPECT_EQ(record["session"], record["pid"]);
  EXPECT_NE(record["session"].get<pid_t>(), ::getsid(0));
  for (const auto& [name, value] : record["env"].items()) {
    EXPECT_EQ(value.get<std::string>().find(broker_->token()), std::string::npos) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(state_) / "profiles" / PROFILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fs::path(state_) / "profiles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Broker, CurlGetsTheLaunchAndAPortOfZeroWhenNoneIsAsked) {
  process::SpawnOptions curl;
  curl.program = "curl";
  curl.args = {"-sS",
               "-i",
               "-H",
               "Authorization: Bearer " + broker_->token(),
               "-H",
               "Content-Type: application/json",
               "--data-binary",
               body(),
               broker_->launch_url()};
  auto run = process::run(curl, 30s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_EQ(run->out, reply(200, "{}"));
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }));
  EXPECT_EQ(records().front()["args"][1], "--remote-debugging-port=0");
}

TEST_F(Broker, RefusesWhatItMustRefuse) {
  const std::string token = broker_->token();
  const std::string forbidden = reply(403, R"({"error":"forbidden"})");
  const std::string invalid = reply(400, R"({"error":"invalid_request"})");
  const std::string profiles = state_ + "/profiles/";
  const auto with_profile = [&](const std::string& profile, const std::string& extra = "") {
    return fmt::format(R"({{"browser":"chrome","profileDirectory":"{}"{}}})", profile, extra);
  };
  struct Case {
    std::string what;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Origin: null", request(body(), "Origin: null\r\n"), forbidden},
      {"empty Origin", request(body(), "Origin:\r\n"), forbidden},
      {"wrong Host",
       fmt::format("POST /launch HTTP/1.1\r\nHost: localhost:{}\r\nAuthorization: Bearer {}\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   port_, token, body().size(), body()),
       forbidden},
      {"lower-case bearer", request(body(), "", "Authorization: bearer " + token + "\r\n"), forbidden},
      {"wrong token", request(body(), "", "Authorization: Bearer " + std::string(64, '0') + "\r\n"),
       forbidden},
      {"no token", request(body(), "", "X-None: 1\r\n"), forbidden},
      {"profile with ..", request(with_profile(profiles + "../profiles/" + PROFILE)), invalid},
      {"profile one level deeper", request(with_profile(profiles + "x/" + PROFILE)), invalid},
      {"upper-case profile", request(with_profile(profiles + "0123456789ABCDEF0123456789abcdef")), invalid},
      {"31-character profile", request(with_profile(profiles + PROFILE.substr(1))), invalid},
      {"relative profile", request(with_profile("state/profiles/" + PROFILE)), invalid},
      {"firefox",
       request(fmt::format(R"({{"browser":"firefox","profileDirectory":"{}{}"}})", profiles, PROFILE)),
       invalid},
      {"extra key", request(body(R"(,"extra":1)")), invalid},
      {"duplicate key", request(body(R"(,"browser":"chrome")")), invalid},
      {"port out of range", request(body(R"(,"debuggingPort":65536)")), invalid},
      {"body of 4097 bytes", request(body() + std::string(4097 - body().size(), ' ')), invalid},
      {"duplicate header", request(body(), "Host: " + host_ + "\r\n"), invalid},
      {"Transfer-Encoding", request(body(), "Transfer-Encoding: identity\r\n"), invalid},
      {"no Content-Length",
       fmt::format("POST /launch HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n{}", host_, token,
                   body()),
       invalid},
      {"GET", "GET" + request(body()).substr(4), invalid},
      {"HTTP/1.0", "POST /launch HTTP/1.0" + request(body()).substr(21), invalid},
      {"path /launch/", "POST /launch/ HTTP/1.1" + request(body()).substr(21), invalid},
      {"header line without colon", request(body(), "broken\r\n"), invalid},
      {"edge is not installed",
       request(fmt::format(R"({{"browser":"edge","profileDirectory":"{}{}"}})", profiles, PROFILE)),
       reply(503, R"({"error":"browser_not_installed"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(port_, c.request), c.expected) << c.what;
  EXPECT_TRUE(records().empty());
  // Header names in any letter case, and a doubled separator in the profile path.
  EXPECT_EQ(round_trip(port_, request(with_profile(state_ + "//profiles/" + PROFILE), "",
                                      "AUTHORIZATION: Bearer " + token + "\r\n")),
            reply(200, "{}"));
}

TEST_F(Broker, AProfilesFolderLinkedOutsideTheStateFolderIsRefused) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(state_);
  fs::create_directory_symlink(elsewhere, fs::path(state_) / "profiles");
  EXPECT_EQ(round_trip(port_, request(body())), reply(503, R"({"error":"invalid_browser_profile"})"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Broker, ATricklingClientDoesNotHoldBackAValidOne) {
  // The trickler would need far longer than the valid client to finish its request.
  constexpr int TRICKLE_BYTES = 30;
  std::atomic<int> trickled{0};
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    auto fd = connect_to(port_);
    const std::string text = request(body());
    for (int i = 0; i < TRICKLE_BYTES && !stop; ++i) {
      if (::send(fd.get(), text.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      trickled = i + 1;
      std::this_thread::sleep_for(1s);
    }
  });
  ASSERT_TRUE(wait_until([&] { return trickled >= 1; }));
  EXPECT_EQ(round_trip(port_, request(body())), reply(200, "{}"));
  EXPECT_LT(trickled.load(), TRICKLE_BYTES);
  stop = true;
  trickler.join();
}

// Whether the broker has neither answered nor closed this connection yet.
bool still_held(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST_F(Broker, IdleConnectionsDoNotShutOutAValidClient) {
  // The broker holds each idle connection far longer than the test runs: a broker serving one
  // connection at a time would keep the valid client waiting behind all of them.
  dedicated_browser::testing::set_connection_deadline(300s);
  // With no grace, which connections go is decided by how far along they are alone.
  dedicated_browser::testing::set_eviction_grace(0ms);
  using dedicated_browser::MAX_CONNECTIONS;
  struct Case {
    std::size_t idle;
    bool (*held)(std::size_t i);  // whether idle connection i is still held after the answer
  };
  // Half of them begin a request and stall: beyond what the broker holds, the ones that sent
  // nothing are pushed out first, then the oldest of the others; never the newcomer.
  const Case cases[] = {
      {50, [](std::size_t) { return true; }},
      {2 * MAX_CONNECTIONS, [](std::size_t i) { return i % 2 == 1 && i != 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle);
    std::vector<sys::UniqueFd> idle;
    for (std::size_t i = 0; i < c.idle; ++i) {
      idle.push_back(connect_to(port_));
      if (i % 2 == 1) {
        ASSERT_EQ(::send(idle.back().get(), "POST /launch", 12, MSG_NOSIGNAL), 12);
      }
    }
    EXPECT_EQ(round_trip(port_, request(body())), reply(200, "{}"));
    for (std::size_t i = 0; i < c.idle; ++i) {
      EXPECT_EQ(still_held(idle[i].get()), c.held(i)) << i;
    }
  }
}

void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST_F(Broker, AClientWhoseRequestIsUnderWayOutlastsACrowdWithoutTheToken) {
  dedicated_browser::testing::set_connection_deadline(300s);
  dedicated_browser::testing::set_eviction_grace(0ms);
  using dedicated_browser::MAX_CONNECTIONS;
  constexpr std::size_t CROWD = 2 * MAX_CONNECTIONS;
  const std::string whole = request(body());
  const std::size_t line = whole.find("\r\n") + 2;
  const std::size_t token = whole.find("\r\n", whole.find("Authorization:")) + 2;
  const std::size_t header = whole.find("\r\n\r\n") + 4;
  const std::size_t half_body = header + (whole.size() - header) / 2;
  // Header bytes without the token, more of them than the client sends before it pauses.
  const std::string padded = "POST /launch HTTP/1.1\r\nx-pad: " + std::string(2 * whole.size(), 'a');
  // Whole header blocks without the token, whose bodies never come.
  const std::string no_token =
      fmt::format("POST /launch HTTP/1.1\r\nHost: {}\r\nContent-Length: 100\r\n\r\n", host_);
  const struct {
    const char* name;
    std::size_t sent_first;
    std::string crowd_sends;
  } cases[] = {
      {"request line, idle crowd", line, ""},
      {"header, idle crowd", header, ""},
      {"half the body, idle crowd", half_body, ""},
      {"token, padding crowd", token, padded},
      {"token, crowd of headers without the token", token, no_token},
      {"header, crowd of headers without the token", header, no_token},
      {"half the body, crowd of headers without the token", half_body, no_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_to(port_);
    send_all(client.get(), std::string_view(whole).substr(0, c.sent_first));
    // The client pauses while the crowd arrives; the broker has taken all of it once it has
    // pushed out as many connections as it cannot hold.
    std::vector<sys::UniqueFd> crowd;
    for (std::size_t i = 0; i < CROWD; ++i) {
      crowd.push_back(connect_to(port_));
      if (!c.crowd_sends.empty()) send_all(crowd.back().get(), c.crowd_sends);
    }
    const auto pushed_out = [&] {
      std::size_t n = still_held(client.get()) ? 0 : 1;
      for (const auto& fd : crowd) n += still_held(fd.get()) ? 0 : 1;
      return n;
    };
    ASSERT_TRUE(wait_until([&] { return pushed_out() >= CROWD + 1 - MAX_CONNECTIONS; }));
    send_all(client.get(), std::string_view(whole).substr(c.sent_first));
    EXPECT_EQ(read_all(client.get()), reply(200, "{}"));
    // The next case begins with a broker that holds nothing.
    for (const auto& fd : crowd) {
      ::shutdown(fd.get(), SHUT_WR);
      (void)read_all(fd.get());
    }
  }
}

// The time limit is on each read: a client that sends its whole request a byte every 10 ms
// takes longer than 2 s and is served.
TEST_F(Broker, ASlowButSteadyClientIsServed) {
  const std::string whole = request(body(), "x-pad: " + std::string(100, 'a') + "\r\n");
  ASSERT_GT(whole.size() * 10ms, dedicated_browser::connection_deadline() + 1s);
  auto client = connect_to(port_);
  for (const char byte : whole) {
    ASSERT_NO_FATAL_FAILURE(send_all(client.get(), std::string_view(&byte, 1)));
    std::this_thread::sleep_for(10ms);  // the client's pace
  }
  EXPECT_EQ(read_all(client.get()), reply(200, "{}"));
}

// Connections that trickle the start of a request without the token, each reconnecting at once
// when the broker pushes it out, many more than the broker holds.
class TricklingCrowd {
 public:
  TricklingCrowd(int port, std::size_t size) : port_(port), size_(size) {
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingCrowd() {
    stop_ = true;
    thread_.join();
  }
  std::size_t pushed_out() const { return pushed_out_; }

 private:
  // A connection under way, without waiting for the broker to take it.
  static sys::UniqueFd connect_without_waiting(int port) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    return fd;
  }

  void run() {
    const std::string start = "POST /launch HTTP/1.1\r\nx-pad: " + std::string(8000, 'a');
    struct Member {
      sys::UniqueFd fd;
      std::size_t sent = 0;
    };
    std::vector<Member> crowd(size_);
    // Sends the next byte (the first at once after connecting); false when the connection is gone.
    const auto send_next = [&](Member& m) {
      if (m.sent == start.size()) return false;
      const ssize_t n = ::send(m.fd.get(), start.data() + m.sent, 1, MSG_NOSIGNAL);
      if (n == 1) ++m.sent;
      return n == 1 || errno == EAGAIN || errno == ENOTCONN;  // still connecting
    };
    const auto reconnect = [&](Member& m) {
      m.fd = connect_without_waiting(port_);
      m.sent = 0;
      (void)send_next(m);
    };
    for (auto& m : crowd) reconnect(m);
    std::vector<pollfd> fds(size_);
    auto tick = std::chrono::steady_clock::now();
    while (!stop_) {
      // A connection the broker closed comes back at once; the others send a byte every 20 ms.
      for (std::size_t i = 0; i < size_; ++i) fds[i] = {crowd[i].fd.get(), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(tick - std::chrono::steady_clock::now());
      (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left.count(), 0)));
      for (std::size_t i = 0; i < size_; ++i) {
        if (fds[i].revents == 0) continue;
        char reply[4096];
        if (::recv(crowd[i].fd.get(), reply, sizeof reply, MSG_DONTWAIT) <= 0 && errno != EAGAIN) {
          ++pushed_out_;
          reconnect(crowd[i]);
        }
      }
      if (std::chrono::steady_clock::now() < tick) continue;
      for (auto& m : crowd)
        if (!send_next(m)) reconnect(m);
      tick += 20ms;  // the crowd's pace
    }
  }

  int port_;
  std::size_t size_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> pushed_out_{0};
  std::thread thread_;
};

// Clients a few milliseconds slow (waiting after connecting, or pausing before their
// authorization) are served while a crowd many times what the broker holds keeps reconnecting:
// a new connection has its grace before it can be pushed out.
TEST_F(Broker, ASlowClientOutlastsACrowdThatReconnects) {
  using dedicated_browser::MAX_CONNECTIONS;
  TricklingCrowd crowd(port_, 300);
  // The broker is full and pushing the crowd out.
  ASSERT_TRUE(wait_until([&] { return crowd.pushed_out() >= 2 * MAX_CONNECTIONS; }));
  const std::string whole = request(body());
  const std::size_t token = whole.find("Authorization:");
  const struct {
    const char* name;
    std::size_t sent_first;  // then the pause
    std::chrono::milliseconds pause;
  } cases[] = {
      {"waits after connecting", 0, 5ms},
      {"pauses 50 ms before its authorization", token, 50ms},
      {"pauses 300 ms before its authorization", token, 300ms},
  };
  std::vector<std::thread> clients;
  std::vector<std::string> replies(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      const auto& c = cases[i];
      auto fd = connect_to(port_);
      const std::string_view text(whole);
      if (c.sent_first > 0) send_all(fd.get(), text.substr(0, c.sent_first));
      std::this_thread::sleep_for(c.pause);  // the client's own pace
      send_all(fd.get(), text.substr(c.sent_first));
      replies[i] = read_all(fd.get());
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(replies[i], reply(200, "{}")) << cases[i].name;
}

TEST_F(Broker, AClientThatRunsOutOfTimeStillGetsItsRefusal) {
  auto fd = connect_to(port_);
  const std::string start = fmt::format("POST /launch HTTP/1.1\r\nHost: {}\r\n", host_);
  ASSERT_EQ(::send(fd.get(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  EXPECT_EQ(read_all(fd.get()), reply(400, R"({"error":"invalid_request"})"));
}

TEST(BrokerStart, ARelativeStateFolderIsRefused) {
  EXPECT_EQ(BrowserLaunchBroker::start("state").error(), "browser_profile_unavailable");
}

TEST(BrokerEnvironment, TheServersLaunchEnvironmentCarriesTheThreeVariablesAndOursNone) {
  const TempDir home_dir("tovrane-broker-env");
  const fs::path home = home_dir.path();
  test_support::ScopedEnv scoped;
  scoped.set("HOME", home);
  scoped.unset("TOVRANE_BROWSER_STATE_DIR");
  scoped.unset("TOVRANE_REGION");
  dedicated_browser::install();
  node::LaunchInputs inputs;
  inputs.node_path = "/usr/bin/node";
  inputs.home = home.string();
  inputs.search_path = "/usr/bin";
  const process::Environment env = node::launch_environment(inputs);
  const auto url = env.get("TOVRANE_BROWSER_LAUNCH_URL");
  const auto token = env.get("TOVRANE_BROWSER_LAUNCH_TOKEN");
  ASSERT_TRUE(url && token);
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:") && url->ends_with("/launch")) << *url;
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(env.get("TOVRANE_BROWSER_STATE_DIR"), (home / ".tovrane" / "browser").string());
  // The same broker for every later launch.
  EXPECT_EQ(node::launch_environment(inputs).get("TOVRANE_BROWSER_LAUNCH_TOKEN"), token);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    EXPECT_EQ(std::string(*entry).find(*token), std::string::npos) << *entry;
  }
}

TEST(BrokerRequest, HeaderBytesCountForNothingUntilTheTokenHasArrived) {
  using dedicated_browser::judge_request;
  using dedicated_browser::ReadMore;
  using dedicated_browser::Standing;
  const std::string token(64, 'a');
  const std::string start = "POST /launch HTTP/1.1\r\nHost: h\r\n";
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const struct {
    const char* name;
    std::string received;
    Standing standing;
  } cases[] = {
      {"nothing", "", Standing::silent},
      {"part of the request line", "POST /la", Standing::begun},
      {"another request line", "GET / HTTP/1.1\r\n", Standing::refused},
      {"padding", start + "x-pad: " + std::string(4000, 'a'), Standing::begun},
      {"the token, its line not ended", start + "authorization: Bearer " + token, Standing::begun},
      {"a wrong token", start + "Authorization: Bearer " + std::string(64, 'b') + "\r\n", Standing::begun},
      {"the token", start + bearer, Standing::authorised},
      {"the token, any letter case and blanks", start + "AUTHORIZATION:  Bearer " + token + " \r\n",
       Standing::authorised},
      {"a whole header without the token", start + "Content-Length: 5\r\n\r\n", Standing::refused},
      {"a whole header with an origin", start + bearer + "Origin: x\r\nContent-Length: 5\r\n\r\n",
       Standing::refused},
      {"a whole header with the token", start + bearer + "Content-Length: 5\r\n\r\n", Standing::authorised},
  };
  for (const auto& c : cases) {
    const auto verdict = judge_request(c.received, "h", token);
    ASSERT_TRUE(std::holds_alternative<ReadMore>(verdict)) << c.name;
    EXPECT_EQ(std::get<ReadMore>(verdict).standing, c.standing) << c.name;
  }
  // A header without the token is refused once its body has come.
  EXPECT_EQ(judge_request(start + "Content-Length: 5\r\n\r\n12345", "h", token),
            dedicated_browser::Verdict(403));
}

TEST(BrokerRequest, ProfilePathsAreComparedByComponents) {
  using dedicated_browser::path_components;
  EXPECT_EQ(path_components("/a//b/./c/"), (std::vector<std::string_view>{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("/a/../b"), (std::vector<std::string_view>{"/", "a", "..", "b"}));
}

}  // namespace
