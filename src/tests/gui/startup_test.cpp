// The desktop program's start under a real display: banner, start-up log line and stages,
// the main window on the loading page, data folders, single instance, an unwritable home, and
// no display at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launch.hpp"

namespace {

using namespace gui_test;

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
std::optional<nlohmann::json> main_probe(const Launch& app) {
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
  const fs::path home = make_private_dir("tovrane-gui-home");
  const fs::path runtime = make_private_dir("tovrane-gui-run");
  Launch app(home, runtime, {"--test-no-server"});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return main_probe(app).has_value(); }, 40s)) << app.out() << app.err();

  const std::string out = app.out();
  EXPECT_NE(out.find("╔══════════════════════════════════════╗"), std::string::npos);
  EXPECT_NE(out.find("Tovrane"), std::string::npos);
  EXPECT_NE(out.find("v0.6.17"), std::string::npos);
  EXPECT_NE(out.find("╚══════════════════════════════════════╝"), std::string::npos);
  const auto log_lines = lines_with(out, "📄 Startup log: ");
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_NE(log_lines[0].find((home / ".tovrane" / "data" / "logs" / "startup.log").string()), std::string::npos);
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

  // A visible top-level window titled "Tovrane" of this process.
  const std::string windows = run_and_capture(
      ("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " --name '^Tovrane$'").c_str());
  EXPECT_FALSE(windows.empty()) << "no visible window titled Tovrane";

  for (const char* folder : {"storage", "logs", "memory"})
    EXPECT_TRUE(fs::is_directory(home / ".tovrane" / "data" / folder)) << folder;
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/com.tovrane.app.desktop"));
  EXPECT_NE(read_file(home / ".local/share/applications/com.tovrane.app.desktop").find("x-scheme-handler/tovrane;"),
            std::string::npos);

  // A second launch hands over to the first and leaves.
  {
    Launch second(home, runtime, {"--test-no-server", "tovrane://open"});
    const auto status = second.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "second launch did not leave";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(lines_with(second.out(), "[test] page-load").empty());
  }
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(no_toolkit_complaints(app.err())) << app.err();
}

TEST(Startup, UnwritableHomeWarnsOnceAndStillOpensTheWindow) {
  const fs::path home = make_private_dir("tovrane-gui-rohome");
  const fs::path runtime = make_private_dir("tovrane-gui-run");
  if (geteuid() == 0) {
    // Permission bits do not stop root: plain files where the program's folders would go.
    for (const char* name : {".tovrane", ".local", ".cache", ".config"}) std::ofstream(home / name) << "";
  }
  chmod(home.c_str(), 0555);
  Launch app(home, runtime, {"--test-no-server"});
  const bool opened = wait_until([&] { return main_probe(app).has_value(); }, 40s);
  chmod(home.c_str(), 0700);
  ASSERT_TRUE(opened) << app.out() << app.err();
  const std::string err = app.err();
  EXPECT_EQ(lines_with(err, "⚠️  Warning: Failed to initialize data directories: ").size(), 1u) << err;
  EXPECT_EQ(lines_with(err, "Warning").size(), 1u) << err;
  EXPECT_TRUE(no_toolkit_complaints(err)) << err;
  EXPECT_EQ((*main_probe(app))["status"], true);
}

TEST(Startup, WithoutADisplayExitsWithOneErrorLine) {
  const fs::path home = make_private_dir("tovrane-gui-home");
  const fs::path runtime = make_private_dir("tovrane-gui-run");
  Launch app(home, runtime, {"--test-no-server"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  const auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_LT(*status, 128) << "ended by a signal";
  const std::string err = app.err();
  const auto errors = lines_with(err, "❌");
  ASSERT_EQ(errors.size(), 1u) << err;
  EXPECT_NE(errors[0].find("display"), std::string::npos);
  EXPECT_TRUE(no_toolkit_complaints(err)) << err;
}

}  // namespace
