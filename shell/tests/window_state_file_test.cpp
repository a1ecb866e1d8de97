// The window-state file: read only when it is a small regular file (a FIFO, a link or a huge
// file is refused at once), keeping only the keys the plug-in knows; written compact and
// never beyond its bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "window_state_file.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::plugins::encode_window_states;
using shell::plugins::load_window_states;
using shell::plugins::WINDOW_STATE_MAX_BYTES;
using test_support::TempDir;

// Valid on its own, so where a refusal case uses it, the file's kind or size can be the only
// cause.
const char* VALID = R"({"main":{"width":1000,"height":700,"x":40,"y":30,"maximized":false}})";

// Each case puts something at the path of the state file, and the load must fail with an error
// that contains the case's reason. Matching the reason and not just the failure shows that the
// intended check fired, not a later one such as the JSON parser.
TEST(WindowStateFile, RefusesWhatIsNotASmallRegularFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& scratch)> prepare;
    const char* reason;
  } cases[] = {
      {"a FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero",
       [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }, "symbolic link"},
      {"a link to a valid state file",
       [](const fs::path& file, const fs::path& scratch) {
         // The stream is a temporary that closes at the end of the statement, so the text is on
         // disk before the link is made and the file is loaded.
         std::ofstream(scratch / "elsewhere.json") << VALID;
         fs::create_symlink(scratch / "elsewhere.json", file);
       },
       "symbolic link"},
      {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
       "not a regular file"},
      {"one byte over the bound",
       [](const fs::path& file, const fs::path&) {
         std::string text = VALID;
         // Trailing spaces leave the JSON valid, and the length is exactly one byte past the
         // bound.
         text.resize(WINDOW_STATE_MAX_BYTES + 1, ' ');
         std::ofstream(file) << text;
       },
       "larger than"},
      {"a sparse 1 GB file",
       [](const fs::path& file, const fs::path&) {
         // resize_file needs an existing file, so an empty one is made first and then stretched to
         // 1,073,741,824 bytes without writing them.
         std::ofstream(file) << "";
         fs::resize_file(file, 1ull << 30);
       },
       "larger than"},
      {"not a JSON object", [](const fs::path& file, const fs::path&) { std::ofstream(file) << "[1, 2]"; },
       "JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case: mkfifo and create_symlink fail when the path already exists.
    TempDir scratch;
    const fs::path file = scratch.path() / ".window-state.json";
    c.prepare(file, scratch.path());
    const auto loaded = load_window_states(file.string());
    // The streamed text is evaluated only when the assertion fails, which is when there is a value
    // to dump.
    ASSERT_FALSE(loaded.has_value()) << loaded->dump();
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
  }
}

TEST(WindowStateFile, KeepsOnlyTheKnownKeysWithTheirTypes) {
  TempDir scratch;
  const fs::path file = scratch.path() / ".window-state.json";
  std::ofstream(file) << R"({
    "main": {"width": 1000, "height": 700, "x": -40, "y": 30, "maximized": false, "visible": true,
             "decorated": true, "fullscreen": false, "extra": {"deep": [[[1]]]}, "title": "x"},
    "other": {"width": 0, "height": -5, "x": 3000000000, "y": 1.5, "visible": "yes", "maximized": 1},
    "list": [1, 2, 3],
    "settings": {"theme": "dark"},
    "small": {"width": 2147483647, "height": 1}
  })";
  const auto loaded = load_window_states(file.string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // "other" goes entirely because none of its values passes: 0 and -5 are no sizes, 3000000000 is
  // above 2147483647, 1.5 is no integer, "yes" and 1 are no booleans. "list" is no object and
  // "settings" has no known key. A negative x is kept, and so is a width of exactly 2147483647.
  EXPECT_EQ(*loaded, Json::parse(R"({
    "main": {"width": 1000, "height": 700, "x": -40, "y": 30, "maximized": false, "visible": true,
             "decorated": true, "fullscreen": false},
    "small": {"width": 2147483647, "height": 1}
  })"));
}

TEST(WindowStateFile, AMissingFileIsNoStateAtAll) {
  TempDir scratch;
  // The second path lacks even its folder, which must count as a missing file too and not as an
  // error.
  for (const fs::path& file :
       {scratch.path() / "absent.json", scratch.path() / "no-folder" / "absent.json"}) {
    const auto loaded = load_window_states(file.string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, Json::object());
  }
}

TEST(WindowStateFile, WritesCompactAndNeverBeyondTheBound) {
  const Json states = Json::parse(VALID);
  const auto text = encode_window_states(states, {"main"});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, states.dump());
  EXPECT_EQ(text->find('\n'), std::string::npos);

  // Records of windows that are gone are the first to go when the bound would be passed.
  Json many = states;
  // The size is tested before each addition, so the loop ends with the first record that passes
  // the bound; without that last one the text would fit.
  for (int i = 0; many.dump().size() <= WINDOW_STATE_MAX_BYTES; ++i)
    many["gone-" + std::to_string(i)] = states["main"];
  const auto trimmed = encode_window_states(many, {"main"});
  ASSERT_TRUE(trimmed.has_value()) << trimmed.error();
  // All the records of gone windows are dropped, not just the one that would bring the text back
  // within the bound.
  EXPECT_EQ(*trimmed, states.dump());

  // Open windows alone beyond the bound: nothing is written.
  std::set<std::string> live;
  // The same oversized input, but now every label counts as open, so no record may be dropped to
  // make room.
  for (const auto& [label, record] : many.items()) live.insert(label);
  const auto refused = encode_window_states(many, live);
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
