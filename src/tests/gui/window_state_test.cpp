// Window state across runs: restored when the main window is created, saved when the program
// quits; the meeting overlay is never saved. A file that is not a small regular file never
// holds up the start, and what is saved is the known keys only, compact.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/program_run.hpp"

namespace {

using namespace test_support;

TEST(WindowState, RestoresAndSavesTheMainWindowButNotTheOverlay) {
  const TempDir home_folder("tovrane-gui-home");
  const fs::path home = home_folder.path();
  const fs::path config = home / ".config" / "com.tovrane.app";
  fs::create_directories(config);
  std::ofstream(config / ".window-state.json")
      << R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30, "maximized": false,
                     "visible": true, "decorated": true, "fullscreen": false}})";
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .own_group = true});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main ")) << app.out() << app.err();
  // A quit through the program's own path (the signal starts the quit handshake).
  kill(app.pid(), SIGTERM);
  const auto status = app.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);

  const auto saved = nlohmann::json::parse(read_text(config / ".window-state.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << read_text(config / ".window-state.json");
  EXPECT_FALSE(saved.contains("meeting-recording-overlay"));
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_EQ(saved["main"]["width"], 1000);
  EXPECT_EQ(saved["main"]["height"], 700);
  EXPECT_EQ(saved["main"]["maximized"], false);
  EXPECT_EQ(saved["main"]["visible"], true);
}

// Quits through the program's own path (the signal starts the quit handshake).
void quit(ProgramRun& app) {
  kill(app.pid(), SIGTERM);
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0);
}

TEST(WindowState, AFileThatIsNotASmallRegularFileDoesNotHoldUpTheStart) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> prepare;
  } cases[] = {
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a sparse 1 GB file",
       [](const fs::path& file) {
         std::ofstream(file) << "";
         fs::resize_file(file, 1ull << 30);
       }},
      {"a link to a device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir home_folder("tovrane-gui-home");
    const fs::path home = home_folder.path();
    const fs::path config = home / ".config" / "com.tovrane.app";
    fs::create_directories(config);
    const fs::path file = config / ".window-state.json";
    c.prepare(file);
    ProgramRun app({.args = {"--test-no-server"}, .home = home, .own_group = true});
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main ")) << app.out() << app.err();
    const std::string warning = "Window state \"" + file.string() + "\" ignored";
    EXPECT_EQ(lines_with(app.err(), warning).size(), 1u) << app.err();
    ASSERT_NO_FATAL_FAILURE(quit(app));
    // What the quit saved replaces it: a small regular file with the main window's state.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    const auto saved = nlohmann::json::parse(read_text(file), nullptr, false);
    EXPECT_TRUE(saved.is_object() && saved.contains("main")) << read_text(file);
  }
}

TEST(WindowState, OnlyTheKnownKeysAreKeptAndTheFileIsWrittenCompact) {
  const TempDir home_folder("tovrane-gui-home");
  const fs::path home = home_folder.path();
  const fs::path config = home / ".config" / "com.tovrane.app";
  fs::create_directories(config);
  // Deep nesting that an indented rewrite would blow up many times over.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string seeded = R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 30, "maximized": false,
      "visible": true, "decorated": true, "fullscreen": false, "notes": )" +
                             deep + R"(},
      "settings": {"nested": )" +
                             deep + R"(}})";
  std::ofstream(config / ".window-state.json") << seeded;
  ProgramRun app({.args = {"--test-no-server"}, .home = home, .own_group = true});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main ")) << app.out() << app.err();
  ASSERT_NO_FATAL_FAILURE(quit(app));

  const std::string text = read_text(config / ".window-state.json");
  EXPECT_EQ(text.find('\n'), std::string::npos) << "not compact";
  EXPECT_LT(text.size(), 1000u);
  const auto saved = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << text;
  EXPECT_EQ(saved.size(), 1u) << text;
  ASSERT_TRUE(saved.contains("main")) << text;
  std::set<std::string> keys;
  for (const auto& [key, value] : saved["main"].items()) keys.insert(key);
  const std::set<std::string> known{"decorated", "fullscreen", "height", "maximized",
                                    "visible",   "width",      "x",      "y"};
  EXPECT_EQ(keys, known);
  EXPECT_EQ(saved["main"]["width"], 1000);
  EXPECT_EQ(saved["main"]["height"], 700);
}

}  // namespace
