// A deep link handed over by a later launch: the running program makes it the current one
// (the shell's `deep_link|get_current`) and sends it to the main window's page. The desktop's
// own openers (GIO's `gio open`, `xdg-open` in its generic mode) find the program through the
// entry it registers as the default handler, unless the user chose another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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
    http.Get("/",
             [](const httplib::Request&, httplib::Response& res) { res.set_content(PAGE, "text/html"); });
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
  ASSERT_TRUE(wait_until([&] { return server.count(server.received) == 1; }, 30s))
      << first.out() << first.err();
  EXPECT_EQ(server.received[0],
            json({{"payload", {"tovrane://open?x=1"}}, {"current", {"tovrane://open?x=1"}}}));
  first.stop();
}

// Runs `command` with the program's private home and runtime folder (the XDG folders
// derived from the home), as an opener on that desktop would; its exit status.
int run_as_user(const fs::path& home, const fs::path& runtime, const std::string& command) {
  const std::string line =
      "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CURRENT_DESKTOP "
      "HOME='" +
      home.string() + "' XDG_RUNTIME_DIR='" + runtime.string() + "' " + command;
  return std::system(line.c_str());
}

std::string output_of(const fs::path& home, const fs::path& runtime, const std::string& command) {
  const fs::path out = make_private_dir("tovrane-gui-opener") / "out";
  run_as_user(home, runtime, command + " >'" + out.string() + "' 2>&1");
  const std::string text = read_file(out);
  fs::remove_all(out.parent_path());
  return text;
}

TEST(DeepLink, GioOpenAndXdgOpenHandTheLinkToTheRunningProgram) {
  Server server;
  ASSERT_TRUE(server.bound) << "port 3415 is taken";
  const auto home = make_private_dir("tovrane-gui-home");
  const auto runtime = make_private_dir("tovrane-gui-run");
  Launch first(home, runtime, {"--test-main-url=http://127.0.0.1:3415/"});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; }, 60s)) << first.out() << first.err();

  // The entry names the program plainly (its path needs no quotes) and is the default.
  const std::string entry = read_file(home / ".local/share/applications/com.tovrane.app.desktop");
  EXPECT_NE(entry.find("\nExec=" + program_path().string() + " %u\n"), std::string::npos) << entry;
  const std::string settings = read_file(home / ".config/mimeapps.list");
  EXPECT_NE(settings.find("x-scheme-handler/tovrane=com.tovrane.app.desktop"), std::string::npos) << settings;
  const std::string mime = output_of(home, runtime, "gio mime x-scheme-handler/tovrane");
  EXPECT_NE(mime.find("Default application for “x-scheme-handler/tovrane”: com.tovrane.app.desktop"),
            std::string::npos)
      << mime;

  const std::pair<const char*, const char*> openers[] = {
      {"gio open", "tovrane://open?via=gio"},
      {"XDG_CURRENT_DESKTOP=X-Generic xdg-open", "tovrane://open?via=xdg-open&x=%20y"},
  };
  std::size_t received = 0;
  for (const auto& [opener, link] : openers) {
    SCOPED_TRACE(opener);
    const std::string output = output_of(home, runtime, std::string(opener) + " '" + link + "'");
    ASSERT_TRUE(wait_until([&] { return server.count(server.received) == received + 1; }, 30s))
        << output << first.err();
    EXPECT_EQ(server.received[received], json({{"payload", {link}}, {"current", {link}}}));
    ++received;
  }
  first.stop();

  // A later start keeps the setting as it is.
  Launch again(home, runtime, {"--test-main-url=http://127.0.0.1:3415/"});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 2; }, 60s)) << again.out() << again.err();
  EXPECT_EQ(read_file(home / ".config/mimeapps.list"), settings);
  again.stop();
}

TEST(DeepLink, AHandlerTheUserChoseStaysTheDefault) {
  Server server;
  ASSERT_TRUE(server.bound) << "port 3415 is taken";
  const auto home = make_private_dir("tovrane-gui-home");
  const auto runtime = make_private_dir("tovrane-gui-run");
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/other-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
         "MimeType=x-scheme-handler/tovrane;\n";
  fs::create_directories(home / ".config");
  const std::string chosen = "[Default Applications]\nx-scheme-handler/tovrane=other-handler.desktop\n";
  std::ofstream(home / ".config/mimeapps.list") << chosen;

  Launch first(home, runtime, {"--test-main-url=http://127.0.0.1:3415/"});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; }, 60s)) << first.out() << first.err();
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/com.tovrane.app.desktop"));
  EXPECT_EQ(read_file(home / ".config/mimeapps.list"), chosen);
  const std::string mime = output_of(home, runtime, "gio mime x-scheme-handler/tovrane");
  EXPECT_NE(mime.find("Default application for “x-scheme-handler/tovrane”: other-handler.desktop"),
            std::string::npos)
      << mime;
  EXPECT_EQ(first.err().find("Links of tovrane"), std::string::npos) << first.err();
  first.stop();
}

}  // namespace
