// Page calls through __DESKTOP_INTERNALS__ in the real program: fixture pages served on
// loopback call a test-only command; the access check lets only the local web server's
// origin through, judged by the calling frame's real URL.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "launch.hpp"

namespace {

using namespace gui_test;
using nlohmann::json;

constexpr int APP_PORT = 3415;

const char* HELPERS = R"JS(
const report = (c, ok, value) => fetch('/report', {method: 'POST', body: JSON.stringify({case: c, ok, value})});
const call = (c, name, args) => window.__DESKTOP_INTERNALS__.invoke(name, args)
    .then(v => report(c, true, v), e => report(c, false, e));
)JS";

std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset='utf-8'><script>" + std::string(HELPERS) + body +
         "</script></head><body></body></html>";
}

// Loopback servers that serve the fixture pages and collect what the pages report.
class Fixture {
 public:
  Fixture() {
    for (auto* server : {&app_, &other_}) {
      server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
        json report = json::parse(request.body, nullptr, false);
        {
          std::lock_guard lock(mutex_);
          if (report.is_object()) reports_[report.value("case", "")] = report;
        }
        changed_.notify_all();
        response.set_content("ok", "text/plain");
      });
    }
    other_port_ = other_.bind_to_any_port("127.0.0.1");
    const std::string other = "http://127.0.0.1:" + std::to_string(other_port_);
    serve(app_, "/main",
          "window.__DESKTOP_INTERNALS__.listen('test-echo-event', e => report('event', true, e.payload));"
          "call('main', '__test_echo', {n: 1, text: 'h\\u00e9 \\u{1F600}'});"
          "call('main-unknown', 'no_such_command', {});"
          "call('main-case', '__TEST_ECHO', {});"
          "document.addEventListener('DOMContentLoaded', () => {"
          "  for (const src of ['" + other + "/frame', 'http://localhost:3415/frame-localhost']) {"
          "    const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }});");
    serve(app_, "/frame-localhost", "call('frame-localhost', '__test_echo', {});");
    serve(app_, "/overlay", "call('overlay', '__test_echo', {}); call('overlay-host-os-case', 'GET_HOST_OS', {});");
    serve(other_, "/frame",
          "call('frame', '__test_echo', {});"
          "try { parent.__DESKTOP_INTERNALS__.invoke('__test_echo', {}); report('frame-parent', true, 'reached'); }"
          " catch (e) { report('frame-parent', false, String(e.name)); }");
    serve(other_, "/main-other", "call('other-port', '__test_echo', {});");
    // The test has a network namespace of its own, so the port is free.
    bound_ = app_.bind_to_port("127.0.0.1", APP_PORT);
    for (auto* server : {&app_, &other_}) {
      if (server == &app_ && !bound_) continue;
      threads_.emplace_back([server] { server->listen_after_bind(); });
      wait_until([server] { return server->is_running(); }, 5s);
    }
  }
  ~Fixture() {
    app_.stop();
    other_.stop();
    for (auto& t : threads_) t.join();
  }

  bool bound() const { return bound_; }
  std::string other_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(other_port_) + path;
  }

  // Waits for the report of one case.
  std::optional<json> report(const std::string& name, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return reports_.contains(name); })) return std::nullopt;
    return reports_[name];
  }

 private:
  void serve(httplib::Server& server, const std::string& path, const std::string& script) {
    server.Get(path, [content = page(script)](const httplib::Request&, httplib::Response& response) {
      response.set_content(content, "text/html; charset=utf-8");
    });
  }

  httplib::Server app_, other_;
  int other_port_ = 0;
  bool bound_ = false;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> reports_;
};

json refusal(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

TEST(PageCalls, OnlyTheLocalServersOriginInGrantedWindowsReachesCommands) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  Launch app(make_private_dir("tovrane-gui-home"), make_private_dir("tovrane-gui-run"),
             {"--test-main-url=http://127.0.0.1:3415/main", "--test-overlay-url=http://127.0.0.1:3415/overlay"});

  auto main = fixture.report("main");
  ASSERT_TRUE(main) << app.out() << app.err();
  EXPECT_EQ((*main)["ok"], true);
  EXPECT_EQ((*main)["value"]["window"], "main");
  EXPECT_EQ((*main)["value"]["origin"], "http://127.0.0.1:3415");
  EXPECT_EQ((*main)["value"]["args"], json({{"n", 1}, {"text", "hé 😀"}}));

  // The command's event comes back to the calling page.
  auto event = fixture.report("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["value"], json({{"n", 1}, {"text", "hé 😀"}}));

  struct Case {
    const char* name;
    bool ok;
    json value;
  };
  const std::vector<Case> cases = {
      {"main-unknown", false, refusal("no_such_command")},
      {"main-case", false, refusal("__TEST_ECHO")},
      // A cross-origin frame (another port) inside the granted page is refused...
      {"frame", false, refusal("__test_echo")},
      // ...and cannot reach the top frame's object either.
      {"frame-parent", false, "SecurityError"},
      // The overlay window is not granted the test command.
      {"overlay", false, refusal("__test_echo")},
      {"overlay-host-os-case", false, refusal("GET_HOST_OS")},
  };
  for (const auto& c : cases) {
    auto got = fixture.report(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ((*got)["ok"], c.ok) << c.name << ": " << got->dump();
    EXPECT_EQ((*got)["value"], c.value) << c.name;
  }
  // A frame at the server's other host name is granted.
  auto localhost = fixture.report("frame-localhost");
  ASSERT_TRUE(localhost);
  EXPECT_EQ((*localhost)["ok"], true) << localhost->dump();
  EXPECT_EQ((*localhost)["value"]["origin"], "http://localhost:3415");
}

TEST(PageCalls, APageOnAnotherPortIsRefused) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  Launch app(make_private_dir("tovrane-gui-home"), make_private_dir("tovrane-gui-run"),
             {"--test-main-url=" + fixture.other_url("/main-other")});
  auto got = fixture.report("other-port");
  ASSERT_TRUE(got) << app.out() << app.err();
  EXPECT_EQ((*got)["ok"], false);
  EXPECT_EQ((*got)["value"], refusal("__test_echo"));
}

}  // namespace
