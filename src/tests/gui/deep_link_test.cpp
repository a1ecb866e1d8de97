// A deep link handed over by a later launch: the running program makes it the current one
// (the shell's `deep_link|get_current`) and sends it to the main window's page.
#include <gtest/gtest.h>

#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "launch.hpp"

namespace {

using namespace gui_test;
using nlohmann::json;

const char* PAGE = R"(<!DOCTYPE html><html><head><meta charset='utf-8'><script>
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
window.__DESKTOP_INTERNALS__.listen('deep-link://new-url', async ({payload}) => {
  const current = await window.__DESKTOP_INTERNALS__.invoke('deep_link|get_current', {});
  await post('/received', {payload, current});
});
window.__DESKTOP_INTERNALS__.invoke('deep_link|get_current', {}).then(current => post('/ready', {current}));
</script></head><body></body></html>)";

struct Server {
  httplib::Server http;
  std::mutex lock;
  std::vector<json> ready, received;
  std::thread thread;
  bool bound = false;

  Server() {
    http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(PAGE, "text/html"); });
    for (const char* path : {"/ready", "/received"}) {
      http.Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        (std::string(path) == "/ready" ? ready : received).push_back(json::parse(req.body, nullptr, false));
        res.set_content("", "text/plain");
      });
    }
    bound = http.bind_to_port("127.0.0.1", 3415);
    if (bound) thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~Server() {
    http.stop();
    if (thread.joinable()) thread.join();
  }
  std::size_t count(const std::vector<json>& list) {
    std::lock_guard guard(lock);
    return list.size();
  }
};

TEST(DeepLink, ALaterLaunchHandsItsLinkToTheMainWindow) {
  Server server;
  ASSERT_TRUE(server.bound) << "port 3415 is taken";
  const auto home = make_private_dir("tovrane-gui-home");
  const auto runtime = make_private_dir("tovrane-gui-run");
  Launch first(home, runtime, {"--test-main-url=http://127.0.0.1:3415/"});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; }, 60s)) << first.out() << first.err();
  EXPECT_EQ(server.ready[0], json({{"current", nullptr}}));

  Launch second(home, runtime, {"tovrane://open?x=1"});
  EXPECT_EQ(second.wait_exit(30s), 0) << second.err();
  ASSERT_TRUE(wait_until([&] { return server.count(server.received) == 1; }, 30s)) << first.out() << first.err();
  EXPECT_EQ(server.received[0],
            json({{"payload", {"tovrane://open?x=1"}}, {"current", {"tovrane://open?x=1"}}}));
  first.stop();
}

}  // namespace
