// Files and folders dragged from another program onto the real program's main window, under a
// window manager: the page hears the hover positions and the drop, with a token per folder.
#include <algorithm>
#include <functional>

#include "window_manager_fixture.hpp"

namespace {

using namespace chrome_test;

// Geometry "x y width height" of the first managed window titled `title` of process `pid`.
std::vector<long> window_geometry(pid_t pid, const std::string& title) {
  std::vector<long> out;
  wait_until([&] {
    auto line = sh(fmt::format(
        "wmctrl -lpG 2>/dev/null | awk '$3 == {} && $0 ~ /{}$/ {{ print $4, $5, $6, $7 }}' | head -1", pid,
        title));
    std::istringstream in(line);
    out.assign(std::istream_iterator<long>(in), {});
    return out.size() == 4;
  });
  return out;
}

// Drags with the pointer from (x0, y0) to (x1, y1) in small steps, back to the start when asked,
// and releases the button once `seen` holds (the page heard the drag where it now is).
void drag(long x0, long y0, long x1, long y1, bool back_to_start, const std::function<bool()>& seen) {
  sh(fmt::format("xdotool mousemove {} {} mousedown 1", x0, y0));
  for (int step = 1; step <= 12; ++step) {
    sh(fmt::format("xdotool mousemove {} {}", x0 + (x1 - x0) * step / 12, y0 + (y1 - y0) * step / 12));
    std::this_thread::sleep_for(60ms);
  }
  if (back_to_start) {
    for (int step = 11; step >= 0; --step) {
      sh(fmt::format("xdotool mousemove {} {}", x0 + (x1 - x0) * step / 12, y0 + (y1 - y0) * step / 12));
      std::this_thread::sleep_for(60ms);
    }
  }
  EXPECT_TRUE(wait_until(seen)) << "the page did not hear the drag before the release";
  sh("xdotool mouseup 1");
}

// The drag-hover events the page heard so far.
std::vector<json> hovers_of(AppRun& app) {
  std::vector<json> hovers;
  for (const auto& r : app.requests())
    if (r.value("path", "") == "/event/tovrane-native-drag-hover")
      hovers.push_back(json::parse(r["body"].get<std::string>()));
  return hovers;
}

TEST_F(MenuTrayE2e, DroppedFilesAndFoldersReachThePageWithTokens) {
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  const fs::path items = dir_.path() / "items";
  fs::create_directories(items / "a folder");
  std::ofstream(items / "notes.txt") << "x";
  const auto main = window_geometry(app.pid(), "Tovrane");
  ASSERT_EQ(main.size(), 4u);
  Helper source((binary_dir() / "src/tests/gui_drag_source").string(),
                {"1650", "850", (items / "notes.txt").string(), (items / "a folder").string()},
                dir_.path() / "source.log");
  ASSERT_TRUE(wait_until([&] { return source.log().find("ready") != std::string::npos; }));
  const auto from = window_geometry(source.pid(), "drag source");
  ASSERT_EQ(from.size(), 4u);
  sh(fmt::format("xdotool search --sync --onlyvisible --pid {} windowraise", source.pid()));
  const long sx = from[0] + from[2] / 2, sy = from[1] + from[3] / 2;
  const long mx = main[0] + main[2] / 2, my = main[1] + main[3] / 2;

  drag(sx, sy, mx, my, false, [&] { return !hovers_of(app).empty(); });
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/event/tovrane-native-drop") == 1; }))
      << app.out() << app.err();
  json drop;
  for (const auto& r : app.requests())
    if (r.value("path", "") == "/event/tovrane-native-drop") drop = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(drop["files"], json({(items / "notes.txt").string()}));
  EXPECT_EQ(drop["directories"], json({(items / "a folder").string()}));
  ASSERT_EQ(drop["folders"].size(), 1u) << drop;
  EXPECT_EQ(drop["rejected"], false);
  EXPECT_EQ(drop["position"]["space"], "logical");
  const fs::path token =
      app.home() / ".tovrane" / "local-folder-drops" / drop["folders"][0].get<std::string>();
  EXPECT_EQ(read_text(token), (items / "a folder").string());
  EXPECT_EQ(fs::status(token).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The source has finished its first drag before the second starts.
  ASSERT_TRUE(wait_until([&] { return source.log().find("drag-end") != std::string::npos; })) << source.log();
  // A drag that comes back out without dropping: hover positions, then null.
  const std::size_t heard_before = hovers_of(app).size();
  const auto left_again = [&] {
    const auto hovers = hovers_of(app);
    return std::any_of(hovers.begin() + static_cast<std::ptrdiff_t>(std::min(heard_before, hovers.size())),
                       hovers.end(), [](const json& h) { return h.is_null(); });
  };
  drag(sx, sy, mx, my, true, left_again);
  ASSERT_TRUE(wait_until(left_again)) << json(hovers_of(app));
  const auto hovers = hovers_of(app);
  EXPECT_EQ(hovers.front()["space"], "logical");
  EXPECT_TRUE(hovers.front()["x"].is_number());
  EXPECT_EQ(app.requested("POST", "/event/tovrane-native-drop"), 1u) << "no second drop";
}

}  // namespace
