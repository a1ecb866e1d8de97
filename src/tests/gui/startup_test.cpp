// The desktop program's start under a real display: banner, start-up log line and stages,
// the main window on the loading page, data folders, single instance, an unwritable home, and
// no display at all; the single-instance socket's folder and limits, the desktop entry of the
// scheme handler, and the loading page copy left behind by no run.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>

#include <gio/gdesktopappinfo.h>
#include <nlohmann/json.hpp>

#include "common/scope_exit.hpp"
#include "common/unique_fd.hpp"
#include "support/program_run.hpp"
#include "support/shared_instance_place.hpp"

namespace {

using namespace test_support;

std::string run_and_capture(const char* command) {
  std::string output;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

// The JSON of the "[test] probe main" line once the main window has loaded its page.
std::optional<nlohmann::json> main_probe(const ProgramRun& app) {
  for (const auto& line : lines_with(app.out(), "[test] probe main ")) {
    auto parsed = nlohmann::json::parse(line.substr(line.find('{')), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return std::nullopt;
}

bool has_stage(const std::string& out, const std::string& phase, const std::string& outcome) {
  for (const auto& line : lines_with(out, "[StartupNative] ")) {
    auto parsed = nlohmann::json::parse(line.substr(line.find('{')), nullptr, false);
    if (parsed.is_discarded()) continue;
    if (parsed["stage"]["phase"] == phase && parsed["stage"]["outcome"] == outcome) return true;
  }
  return false;
}

bool no_toolkit_complaints(const std::string& err) {
  return err.find("CRITICAL") == std::string::npos && err.find("-WARNING **") == std::string::npos;
}

TEST(Startup, OpensTheMainWindowOnTheLoadingPageAndStaysSingle) {
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .runtime = runtime, .own_group = true});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return main_probe(app).has_value(); })) << app.out() << app.err();

  const std::string out = app.out();
  EXPECT_NE(out.find("╔══════════════════════════════════════╗"), std::string::npos);
  EXPECT_NE(out.find("Tovrane"), std::string::npos);
  EXPECT_NE(out.find("v0.6.17"), std::string::npos);
  EXPECT_NE(out.find("╚══════════════════════════════════════╝"), std::string::npos);
  const auto log_lines = lines_with(out, "📄 Startup log: ");
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_NE(log_lines[0].find((home / ".tovrane" / "data" / "logs" / "startup.log").string()),
            std::string::npos);
  EXPECT_TRUE(has_stage(out, "logging_ready", "completed"));
  EXPECT_TRUE(has_stage(out, "desktop_setup", "started"));
  EXPECT_TRUE(has_stage(out, "main_window_created", "completed"));
  EXPECT_TRUE(has_stage(out, "desktop_setup", "completed"));
  // Stages come in start-up order.
  EXPECT_LT(out.find("\"logging_ready\""), out.find("╔"));
  EXPECT_LT(out.find("\"started\",\"phase\":\"desktop_setup\""), out.find("\"main_window_created\""));

  // The loading page is what the main window shows.
  const auto probe = *main_probe(app);
  EXPECT_EQ(probe["status"], true);
  EXPECT_EQ(probe["spinner"], true);
  EXPECT_EQ(probe["restartHint"], true);
  EXPECT_EQ(probe["title"], "Tovrane");
  EXPECT_EQ(probe["internals"], "object");
  const auto loads = lines_with(out, "[test] page-load finished main ");
  ASSERT_FALSE(loads.empty());
  EXPECT_NE(loads[0].find("file://"), std::string::npos);
  EXPECT_NE(loads[0].find("tovrane_loading.html"), std::string::npos);
  // The start-up timeline says when the main window first showed a page of the program's own.
  EXPECT_TRUE(has_stage(out, "main_page_loaded", "own_page"));
  EXPECT_FALSE(has_stage(out, "main_page_loaded", "server_page"));

  // A visible top-level window titled "Tovrane" of this process (a loaded machine may map it
  // after the page has loaded).
  std::string windows;
  wait_until(
      [&] {
        windows = run_and_capture(
            ("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " --name '^Tovrane$'")
                .c_str());
        return !windows.empty();
      },
      20s);
  EXPECT_FALSE(windows.empty()) << "no visible window titled Tovrane";

  for (const char* folder : {"storage", "logs", "memory"})
    EXPECT_TRUE(fs::is_directory(home / ".tovrane" / "data" / folder)) << folder;
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/com.tovrane.app.desktop"));
  EXPECT_NE(
      read_text(home / ".local/share/applications/com.tovrane.app.desktop").find("x-scheme-handler/tovrane;"),
      std::string::npos);

  // A second launch hands over to the first and leaves.
  {
    ProgramRun second({.args = {"--test-no-server", "tovrane://open"},
                       .home = home,
                       .runtime = runtime,
                       .own_group = true});
    const auto status = second.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "second launch did not leave";
    EXPECT_EQ(status->code(), 0);
    EXPECT_TRUE(lines_with(second.out(), "[test] page-load").empty());
  }
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(no_toolkit_complaints(app.err())) << app.err();
}

// The hidden overlay has a web process of its own, so that it answers whatever the main
// window's page does; its start page loads once the main window has shown its first page.
TEST(Startup, TheOverlayHasAWebProcessOfItsOwn) {
  ProgramRun app({.args = {"--test-no-server"}, .own_group = true});
  ASSERT_TRUE(wait_until([&] {
    return !lines_with(app.out(), "[test] probe meeting-recording-overlay ").empty();
  })) << app.out()
      << app.err();
  const std::string out = app.out();
  EXPECT_NE(out.find("[test] page-load finished main file://"), std::string::npos) << out;
  EXPECT_NE(out.find("[test] probe meeting-recording-overlay {\"internals\":\"object\""), std::string::npos)
      << out;
  EXPECT_EQ(app.web_processes().size(), 2u);
  EXPECT_TRUE(no_toolkit_complaints(app.err())) << app.err();
}

TEST(Startup, UnwritableHomeWarnsOnceAndStillOpensTheWindow) {
  const UserFolders user("tovrane-gui-rohome");
  const fs::path &home = user.home(), &runtime = user.runtime();
  if (geteuid() == 0) {
    // Permission bits do not stop root: plain files where the program's folders would go.
    for (const char* name : {".tovrane", ".local", ".cache", ".config"}) std::ofstream(home / name) << "";
  }
  chmod(home.c_str(), 0555);
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .runtime = runtime, .own_group = true});
  const bool opened = wait_until([&] { return main_probe(app).has_value(); });
  chmod(home.c_str(), 0700);
  ASSERT_TRUE(opened) << app.out() << app.err();
  const std::string err = app.err();
  EXPECT_EQ(lines_with(err, "⚠️  Warning: Failed to initialize data directories: ").size(), 1u) << err;
  // Besides the tray's own warning when the test display has no tray host.
  const auto warnings = lines_with(err, "Warning");
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) {
                            return line.find("Failed to build system tray") == std::string::npos;
                          }),
            1)
      << err;
  EXPECT_TRUE(no_toolkit_complaints(err)) << err;
  EXPECT_EQ((*main_probe(app))["status"], true);
}

TEST(Startup, WithoutADisplayExitsWithOneErrorLine) {
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun app({.args = {"--test-no-server"},
                  .env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                  .home = home,
                  .runtime = runtime,
                  .own_group = true});
  const auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited()) << "ended by a signal";
  EXPECT_NE(status->code(), 0);
  const std::string err = app.err();
  const auto errors = lines_with(err, "❌");
  ASSERT_EQ(errors.size(), 1u) << err;
  EXPECT_NE(errors[0].find("display"), std::string::npos);
  EXPECT_TRUE(no_toolkit_complaints(err)) << err;
}

// The value of a key in a desktop entry's text ("" when missing).
std::string entry_key(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// Task lists and title bars show the window's own icon and match the window to its desktop
// entry by its class: every window of the program carries the program's icon (64 pixels a
// side) and the class the entries name.
TEST(Startup, WindowsCarryTheProgramsIconAndTheClassTheEntriesName) {
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .runtime = runtime, .own_group = true});
  ASSERT_TRUE(wait_until([&] { return main_probe(app).has_value(); })) << app.out() << app.err();
  std::string window;
  ASSERT_TRUE(wait_until([&] {
    window = run_and_capture(
        ("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " --name '^Tovrane$' | head -1")
            .c_str());
    return !window.empty();
  }));
  window.pop_back();
  EXPECT_EQ(run_and_capture(("xprop -id " + window + " WM_CLASS").c_str()),
            "WM_CLASS(STRING) = \"com.tovrane.app\", \"com.tovrane.app\"\n");
  const std::string icon = run_and_capture(("xprop -id " + window + " _NET_WM_ICON | head -c 200").c_str());
  EXPECT_NE(icon.find("Icon (64 x 64)"), std::string::npos) << icon;

  const std::string installed =
      read_text(fs::path(std::getenv("TOVRANE_SOURCE_DIR")) / "resources/com.tovrane.app.desktop.in");
  const std::string written = read_text(home / ".local/share/applications/com.tovrane.app.desktop");
  EXPECT_EQ(entry_key(installed, "StartupWMClass"), "com.tovrane.app");
  EXPECT_EQ(entry_key(written, "StartupWMClass"), "com.tovrane.app");
  EXPECT_TRUE(no_toolkit_complaints(app.err())) << app.err();
}

constexpr uid_t NOBODY = 65534;

fs::path desktop_entry_of(const fs::path& home) {
  return home / ".local/share/applications/com.tovrane.app.desktop";
}

// The second launch hands over to the running one and leaves without a window.
void expect_hand_over(const fs::path& home, const fs::path& runtime,
                      const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
  ProgramRun second({.args = {"--test-no-server", "tovrane://open"},
                     .env = overrides,
                     .home = home,
                     .runtime = runtime,
                     .own_group = true});
  const auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "second launch did not leave";
  EXPECT_EQ(status->code(), 0) << second.err();
  EXPECT_TRUE(lines_with(second.out(), "[test] page-load").empty());
}

// A unix stream socket connected to `path`; none when it cannot connect.
sys::UniqueFd connect_to(const fs::path& path) {
  sys::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

TEST(Startup, WithoutARuntimeFolderAForeignSharedFolderIsSkippedNotFatal) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a folder that belongs to another user";
  // The shared folder the program tries without a runtime folder, made another user's for this
  // test and put back as it was afterwards; the tests that use it wait for their turn meanwhile.
  const test_support::SharedInstancePlace turn;
  const fs::path shared = test_support::SharedInstancePlace::path();
  struct stat before {};
  const bool existed = lstat(shared.c_str(), &before) == 0;
  if (!existed) {
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  }
  ASSERT_EQ(lchown(shared.c_str(), NOBODY, NOBODY), 0);
  const sys::ScopeExit put_back([&shared, existed, before] {
    if (existed)
      (void)lchown(shared.c_str(), before.st_uid, before.st_gid);
    else
      rmdir(shared.c_str());
  });

  const UserFolders user;
  const fs::path &home = user.home(), &unused = user.runtime();
  // The user has no runtime folder: the one the program takes for it does not exist.
  const std::vector<std::pair<std::string, std::string>> no_runtime{
      {"XDG_RUNTIME_DIR", ""}, {"TOVRANE_TEST_USER_RUNTIME", (unused / "none").string()}};
  ProgramRun app(
      {.args = {"--test-no-server"}, .env = no_runtime, .home = home, .runtime = unused, .own_group = true});
  const auto window_shown = [&] {
    return app.out().find("[test] page-load finished main ") != std::string::npos;
  };
  wait_until([&] { return window_shown() || !app.running(); });
  ASSERT_TRUE(window_shown()) << app.out() << app.err();
  EXPECT_EQ(lines_with(app.err(), "Single-instance folder skipped: \"" + shared.string() + "\"").size(), 1u)
      << app.err();
  EXPECT_TRUE(fs::is_directory(home / ".cache" / "com.tovrane.app" / "instance"));
  // A later launch of the same user and home comes to the same folder and finds the first.
  expect_hand_over(home, unused, no_runtime);
  EXPECT_TRUE(app.running());

  // A launch with no place at all to meet an instance (its home's cache is a plain file) cannot
  // tell whether one runs: it does not start.
  const UserFolders other;
  std::ofstream(other.home() / ".cache") << "";
  ProgramRun nowhere({.args = {"--test-no-server"},
                      .env = no_runtime,
                      .home = other.home(),
                      .runtime = other.runtime(),
                      .own_group = true});
  const auto status = nowhere.wait_exit(test_support::HANG_GUARD);
  ASSERT_TRUE(status) << nowhere.err();
  EXPECT_EQ(status->code(), 1) << nowhere.err();
  EXPECT_NE(nowhere.err().find("❌ No folder can hold the single-instance lock"), std::string::npos)
      << nowhere.err();
  EXPECT_TRUE(lines_with(nowhere.out(), "[test] page-load").empty()) << nowhere.out();
}

TEST(Startup, TheHandOverSocketLetsGoOfFloodsAndSilentPeers) {
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .runtime = runtime, .own_group = true});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main ")) << app.out() << app.err();
  fs::path socket_path;
  for (const auto& entry : fs::directory_iterator(runtime / "com.tovrane.app")) {
    if (entry.path().extension() == ".sock") socket_path = entry.path();
  }
  ASSERT_FALSE(socket_path.empty());

  // A peer that writes without end is cut off; a real hand-over is a few hundred bytes.
  const sys::UniqueFd flood_socket = connect_to(socket_path);
  ASSERT_TRUE(flood_socket);
  const int flood = flood_socket.get();
  const timeval patience{60, 0};
  setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const std::string chunk(64 * 1024, 'x');
  const std::size_t budget = 64u << 20;
  std::size_t written = 0;
  while (written < budget) {
    const ssize_t n = send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  EXPECT_LT(written, budget) << "the listener took all of it";

  // A peer that says nothing is let go.
  const sys::UniqueFd silent_socket = connect_to(socket_path);
  ASSERT_TRUE(silent_socket);
  const int silent = silent_socket.get();
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char byte = 0;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the connection was not closed";

  expect_hand_over(home, runtime);
  EXPECT_TRUE(app.running());
}

TEST(Startup, TheDesktopEntryStartsAnAwkwardProgramPathExactly) {
  // A copy of the program (a hard link, beside the build's web-process extension) in a folder
  // whose name holds every character the entry has to escape.
  const fs::path build = std::getenv("TOVRANE_BINARY_DIR") ? std::getenv("TOVRANE_BINARY_DIR") : ".";
  const TempDir awkward("entry \\ \"q\" $HOME `b` 'x'\n", build);
  const fs::path folder = awkward.path();
  const fs::path program = folder / "tovrane";
  fs::create_hard_link(program_path(), program);

  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun app({.args = {"--test-no-server"},
                  .home = home,
                  .runtime = runtime,
                  .program = program,
                  .own_group = true});
  ASSERT_TRUE(wait_until([&] { return fs::exists(desktop_entry_of(home)) || !app.running(); }));
  app.stop();
  ASSERT_TRUE(fs::exists(desktop_entry_of(home))) << app.out() << app.err();

  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(desktop_entry_of(home).c_str());
  ASSERT_NE(info, nullptr) << "GLib refuses the entry:\n" << read_text(desktop_entry_of(home));
  // The command line as GLib reads it (string escapes undone), split by its own shell rules.
  g_auto(GStrv) argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  EXPECT_EQ(std::string(argv[0]), program.string());
  EXPECT_EQ(std::string(argv[1]), "%u");
}

TEST(Startup, AHandEditedDesktopEntryIsLeftAlone) {
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  const std::string edited =
      "[Desktop Entry]\nType=Application\nName=Tovrane (mine)\nExec=/usr/local/bin/my-wrapper %u\n"
      "MimeType=x-scheme-handler/tovrane;\n";
  fs::create_directories(desktop_entry_of(home).parent_path());
  std::ofstream(desktop_entry_of(home)) << edited;
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .runtime = runtime, .own_group = true});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main ")) << app.out() << app.err();
  EXPECT_EQ(read_text(desktop_entry_of(home)), edited);
  const std::string warning = "Desktop entry \"" + desktop_entry_of(home).string() + "\" left as it is";
  EXPECT_EQ(lines_with(app.err(), warning).size(), 1u) << app.err();
}

TEST(Startup, TheLoadingPageCopyGoesAtExitWhenTheServerNeverAnswered) {
  const UserFolders user;
  const fs::path &home = user.home(), &runtime = user.runtime();
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .runtime = runtime, .own_group = true});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main file://")) << app.out() << app.err();
  const auto copied = lines_with(app.out(), "✅ Copied loading.html to ");
  ASSERT_EQ(copied.size(), 1u) << app.out();
  const auto open_quote = copied[0].find('"');
  const fs::path copy = copied[0].substr(open_quote + 1, copied[0].rfind('"') - open_quote - 1);
  ASSERT_TRUE(fs::exists(copy)) << copy;
  EXPECT_EQ(copy.filename(), "tovrane_loading.html");

  kill(app.pid(), SIGTERM);  // the program's own quit path
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy.parent_path())) << "its folder stayed";
}

}  // namespace
