// A deep link handed over by a later launch: the running program makes it the current one
// (the shell's `deep_link|get_current`) and sends it to the main window's page. The desktop's
// own openers (GIO's `gio open`, `xdg-open` in its generic mode) find the program through the
// entry it registers as the default handler, unless the user chose another; a scheme in any
// case is ours. Installed (`cmake --install` of this build into a prefix of the test's own),
// the program leaves the desktop its installed entry, with icon and menu item, where that one
// names it, and otherwise writes one that shows in the menus with the icon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/program_run.hpp"

namespace {

using namespace test_support;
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
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun first({.args = {"--test-main-url=http://127.0.0.1:3415/"},
                    .home = home,
                    .runtime = runtime,
                    .own_group = true});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; })) << first.out() << first.err();
  EXPECT_EQ(server.ready[0], json({{"current", nullptr}}));

  ProgramRun second({.args = {"tovrane://open?x=1"}, .home = home, .runtime = runtime, .own_group = true});
  const auto status = second.wait_exit(30s);
  EXPECT_TRUE(status && status->success()) << second.err();
  ASSERT_TRUE(wait_until([&] { return server.count(server.received) == 1; })) << first.out() << first.err();
  EXPECT_EQ(server.received[0],
            json({{"payload", {"tovrane://open?x=1"}}, {"current", {"tovrane://open?x=1"}}}));
  first.stop();
}

// Runs `command` with the program's private home and runtime folder (the XDG folders
// derived from the home; the runtime folder is also the one the program takes for the user's),
// as an opener on that desktop would; its exit status.
int run_as_user(const fs::path& home, const fs::path& runtime, const std::string& command) {
  const std::string line =
      "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CURRENT_DESKTOP "
      "HOME='" +
      home.string() + "' XDG_RUNTIME_DIR='" + runtime.string() + "' TOVRANE_TEST_USER_RUNTIME='" +
      runtime.string() + "' " + command;
  return std::system(line.c_str());
}

std::string output_of(const fs::path& home, const fs::path& runtime, const std::string& command) {
  const TempDir folder("tovrane-gui-opener");
  const fs::path out = folder.path() / "out";
  run_as_user(home, runtime, command + " >'" + out.string() + "' 2>&1");
  return read_text(out);
}

TEST(DeepLink, GioOpenAndXdgOpenHandTheLinkToTheRunningProgram) {
  Server server;
  ASSERT_TRUE(server.bound) << "port 3415 is taken";
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun first({.args = {"--test-main-url=http://127.0.0.1:3415/"},
                    .home = home,
                    .runtime = runtime,
                    .own_group = true});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; })) << first.out() << first.err();

  // The entry names the program plainly (its path needs no quotes) and is the default.
  const std::string entry = read_text(home / ".local/share/applications/com.tovrane.app.desktop");
  EXPECT_NE(entry.find("\nExec=" + program_path().string() + " %u\n"), std::string::npos) << entry;
  const std::string settings = read_text(home / ".config/mimeapps.list");
  EXPECT_NE(settings.find("x-scheme-handler/tovrane=com.tovrane.app.desktop"), std::string::npos) << settings;
  const std::string mime = output_of(home, runtime, "gio mime x-scheme-handler/tovrane");
  EXPECT_NE(mime.find("Default application for “x-scheme-handler/tovrane”: com.tovrane.app.desktop"),
            std::string::npos)
      << mime;

  // Schemes are case-insensitive: the link reaches the page with its scheme in lower case.
  const struct {
    const char* opener;
    const char* link;
    const char* delivered;
  } openers[] = {
      {"gio open", "tovrane://open?via=gio", "tovrane://open?via=gio"},
      {"XDG_CURRENT_DESKTOP=X-Generic xdg-open", "tovrane://open?via=xdg-open&x=%20y",
       "tovrane://open?via=xdg-open&x=%20y"},
      {"gio open", "TOVRANE://Upper/Case", "tovrane://Upper/Case"},
      {"gio open", "Tovrane://x", "tovrane://x"},
  };
  std::size_t received = 0;
  for (const auto& [opener, link, delivered] : openers) {
    SCOPED_TRACE(std::string(opener) + " " + link);
    const std::string output = output_of(home, runtime, std::string(opener) + " '" + link + "'");
    ASSERT_TRUE(wait_until([&] { return server.count(server.received) == received + 1; }))
        << output << first.err();
    EXPECT_EQ(server.received[received], json({{"payload", {delivered}}, {"current", {delivered}}}));
    ++received;
  }
  first.stop();

  // A later start keeps the setting as it is.
  ProgramRun again({.args = {"--test-main-url=http://127.0.0.1:3415/"},
                    .home = home,
                    .runtime = runtime,
                    .own_group = true});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 2; })) << again.out() << again.err();
  EXPECT_EQ(read_text(home / ".config/mimeapps.list"), settings);
  again.stop();
}

TEST(DeepLink, AHandlerTheUserChoseStaysTheDefault) {
  Server server;
  ASSERT_TRUE(server.bound) << "port 3415 is taken";
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/other-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
         "MimeType=x-scheme-handler/tovrane;\n";
  fs::create_directories(home / ".config");
  const std::string chosen = "[Default Applications]\nx-scheme-handler/tovrane=other-handler.desktop\n";
  std::ofstream(home / ".config/mimeapps.list") << chosen;

  ProgramRun first({.args = {"--test-main-url=http://127.0.0.1:3415/"},
                    .home = home,
                    .runtime = runtime,
                    .own_group = true});
  ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; })) << first.out() << first.err();
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/com.tovrane.app.desktop"));
  EXPECT_EQ(read_text(home / ".config/mimeapps.list"), chosen);
  const std::string mime = output_of(home, runtime, "gio mime x-scheme-handler/tovrane");
  EXPECT_NE(mime.find("Default application for “x-scheme-handler/tovrane”: other-handler.desktop"),
            std::string::npos)
      << mime;
  EXPECT_EQ(first.err().find("Links of tovrane"), std::string::npos) << first.err();
  first.stop();
}

// The program installed into a prefix of the suite's own, as `cmake --install` lays it out.
class InstalledDeepLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir("tovrane-gui-prefix");
    const char* binary = std::getenv("TOVRANE_BINARY_DIR");
    const std::string command = "cmake --install '" + std::string(binary ? binary : ".") + "' --prefix '" +
                                prefix().string() + "' >'" + (root_->path() / "install.log").string() +
                                "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << read_text(root_->path() / "install.log");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path prefix() { return root_->path() / "usr"; }

  static TempDir* root_;
};
TempDir* InstalledDeepLink::root_ = nullptr;

// What the desktop sees of the app's entry through GIO (Gio.DesktopAppInfo): its file, icon,
// whether menus show it, and the scheme's default handler; one per line.
const char* DESKTOP_VIEW = R"(
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio
app = Gio.DesktopAppInfo.new('com.tovrane.app.desktop')
print(app.get_filename() if app else '-')
print(app.get_icon().to_string() if app and app.get_icon() else '-')
print(app.should_show() if app else '-')
default = Gio.AppInfo.get_default_for_type('x-scheme-handler/tovrane', False)
print(default.get_id() if default else '-')
)";

TEST_F(InstalledDeepLink, TheDesktopShowsTheProgramWithItsIconAndHandsItLinks) {
  const std::string system_dirs = "/usr/local/share:/usr/share";
  const std::string prefix_dirs = (prefix() / "share").string() + ":" + system_dirs;
  const std::string installed_entry = (prefix() / "share/applications/com.tovrane.app.desktop").string();
  const std::string installed_icon =
      (prefix() / "share/icons/hicolor/scalable/apps/com.tovrane.app.svg").string();
  // What the program wrote at every start before: same desktop ID, hidden, no icon.
  const std::string earlier_entry =
      "[Desktop Entry]\n"
      "# Written by Tovrane for its links. Remove the X-Tovrane-Generated line to keep changes of your own.\n"
      "Type=Application\nName=Tovrane\nComment=Tovrane AI Assistant - Your Personal Productivity Tool\n"
      "Exec=" +
      (prefix() / "bin/tovrane").string() +
      " %u\nTerminal=false\nNoDisplay=true\n"
      "StartupWMClass=com.tovrane.app\nMimeType=x-scheme-handler/tovrane;\nX-Tovrane-Generated=true\n";

  const struct {
    const char* what;
    std::string data_dirs;   // the desktop's XDG_DATA_DIRS
    bool earlier;            // the home holds the entry an earlier version wrote
    std::string seen_entry;  // the entry file the desktop sees ("" : the user's own)
    std::string seen_icon;
  } cases[] = {
      {"the prefix is one of the desktop's data folders", prefix_dirs, false, installed_entry,
       "com.tovrane.app"},
      {"... and an earlier version wrote an entry", prefix_dirs, true, installed_entry, "com.tovrane.app"},
      {"the prefix is elsewhere", system_dirs, false, "", installed_icon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server;
    ASSERT_TRUE(server.bound) << "port 3415 is taken";
    const UserFolders user;
    const fs::path &home = user.home(), &runtime = user.runtime();
    const fs::path user_entry = home / ".local/share/applications/com.tovrane.app.desktop";
    if (c.earlier) {
      fs::create_directories(user_entry.parent_path());
      std::ofstream(user_entry) << earlier_entry;
    }
    ProgramRun first({.args = {"--test-main-url=http://127.0.0.1:3415/"},
                      .env = {{"XDG_DATA_DIRS", c.data_dirs}},
                      .home = home,
                      .runtime = runtime,
                      .program = prefix() / "bin/tovrane",
                      .own_group = true});
    ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; })) << first.out() << first.err();
    const std::string as_user = "XDG_DATA_DIRS='" + c.data_dirs + "' ";
    // The default is claimed once GIO lists the entry.
    ASSERT_TRUE(wait_until([&] {
      return read_text(home / ".config/mimeapps.list")
                 .find("x-scheme-handler/tovrane=com.tovrane.app.desktop") != std::string::npos;
    })) << first.err();

    std::ofstream(home / "desktop-view.py") << DESKTOP_VIEW;
    const std::string view =
        output_of(home, runtime, as_user + "/usr/bin/python3 '" + (home / "desktop-view.py").string() + "'");
    const std::string seen_entry = c.seen_entry.empty() ? user_entry.string() : c.seen_entry;
    EXPECT_EQ(view, seen_entry + "\n" + c.seen_icon + "\nTrue\ncom.tovrane.app.desktop\n") << first.err();
    EXPECT_EQ(fs::exists(user_entry), c.seen_entry.empty());

    const std::string output = output_of(home, runtime, as_user + "gio open 'Tovrane://installed'");
    ASSERT_TRUE(wait_until([&] { return server.count(server.received) == 1; })) << output << first.err();
    EXPECT_EQ(server.received[0],
              json({{"payload", {"tovrane://installed"}}, {"current", {"tovrane://installed"}}}));
    EXPECT_EQ(first.err().find("Desktop entry"), std::string::npos) << first.err();
    first.stop();
    fs::remove_all(home);
    fs::remove_all(runtime);
  }
}

// The build tree run after an install leaves the installed program's launcher as it is (the
// installed entry, or the one the installed program wrote for itself, in the menus with its
// icon and its categories) and writes no entry of the same desktop ID; links still reach the
// running build tree, through the installed program handing them to the running instance.
TEST_F(InstalledDeepLink, TheBuildTreeNeverHidesTheInstalledLauncher) {
  const std::string system_dirs = "/usr/local/share:/usr/share";
  const std::string prefix_dirs = (prefix() / "share").string() + ":" + system_dirs;
  const struct {
    const char* what;
    std::string data_dirs;   // the desktop's XDG_DATA_DIRS
    std::string seen_entry;  // the entry file the desktop sees ("" : the user's own)
    std::string seen_icon;
  } cases[] = {
      {"the prefix is one of the desktop's data folders", prefix_dirs,
       (prefix() / "share/applications/com.tovrane.app.desktop").string(), "com.tovrane.app"},
      {"the prefix is elsewhere", system_dirs, "",
       (prefix() / "share/icons/hicolor/scalable/apps/com.tovrane.app.svg").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server;
    ASSERT_TRUE(server.bound) << "port 3415 is taken";
    const UserFolders user;
    const fs::path &home = user.home(), &runtime = user.runtime();
    const fs::path user_entry = home / ".local/share/applications/com.tovrane.app.desktop";
    const std::string as_user = "XDG_DATA_DIRS='" + c.data_dirs + "' ";
    const auto run = [&](const fs::path& program) {
      return ProgramRun({.args = {"--test-main-url=http://127.0.0.1:3415/"},
                         .env = {{"XDG_DATA_DIRS", c.data_dirs}},
                         .home = home,
                         .runtime = runtime,
                         .program = program,
                         .own_group = true});
    };
    const auto claimed = [&] {
      return read_text(home / ".config/mimeapps.list")
                 .find("x-scheme-handler/tovrane=com.tovrane.app.desktop") != std::string::npos;
    };
    {
      ProgramRun installed = run(prefix() / "bin/tovrane");
      ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 1; })) << installed.err();
      ASSERT_TRUE(wait_until(claimed)) << installed.err();
      installed.stop();
    }
    const std::string installed_own = fs::exists(user_entry) ? read_text(user_entry) : "";
    if (c.seen_entry.empty()) {
      EXPECT_NE(installed_own.find("\nCategories=Office;Utility;\n"), std::string::npos) << installed_own;
    }

    ProgramRun build_tree = run(program_path());
    ASSERT_TRUE(wait_until([&] { return server.count(server.ready) == 2; })) << build_tree.err();
    std::ofstream(home / "desktop-view.py") << DESKTOP_VIEW;
    const auto view = [&] {
      return output_of(home, runtime,
                       as_user + "/usr/bin/python3 '" + (home / "desktop-view.py").string() + "'");
    };
    const std::string seen_entry = c.seen_entry.empty() ? user_entry.string() : c.seen_entry;
    const std::string expected = seen_entry + "\n" + c.seen_icon + "\nTrue\ncom.tovrane.app.desktop\n";
    EXPECT_EQ(view(), expected) << build_tree.err();
    EXPECT_EQ(fs::exists(user_entry) ? read_text(user_entry) : "", installed_own);

    const std::string output = output_of(home, runtime, as_user + "gio open 'tovrane://from-the-launcher'");
    ASSERT_TRUE(wait_until([&] { return server.count(server.received) == 1; })) << output << build_tree.err();
    EXPECT_EQ(server.received[0], json({{"payload", {"tovrane://from-the-launcher"}},
                                        {"current", {"tovrane://from-the-launcher"}}}));
    EXPECT_EQ(build_tree.err().find("Desktop entry"), std::string::npos) << build_tree.err();
    EXPECT_EQ(view(), expected);
    build_tree.stop();
    fs::remove_all(home);
    fs::remove_all(runtime);
  }
}

}  // namespace
