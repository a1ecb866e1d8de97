// A menu that the page builds and pops up in the real program, under a window manager: its
// choices reach the program's menu handler.
#include "window_manager_fixture.hpp"

namespace {

using namespace chrome_test;

// A page builds a menu (refusing bad descriptions first) and pops it up when it is clicked;
// its choices reach the program's menu handler.
const char* PAGE_MENU = R"JS(
const I = window.__DESKTOP_INTERNALS__;
const report = (path, value) => fetch(path, {method: 'POST', body: JSON.stringify(value)});
const refused = (name, args) => I.invoke(name, args).then((v) => report('/bad-accepted', v), (e) => report('/bad', e));
document.addEventListener('DOMContentLoaded', async () => {
  await refused('menu|new', {items: [{kind: 'checkbox', id: 'x', text: 'x'}]});
  await refused('menu|new', {items: [{kind: 'item', id: 'x', text: 'a'}, {kind: 'item', id: 'x', text: 'b'}]});
  await refused('menu|new', {items: Array.from({length: 10000}, (_, i) => ({kind: 'item', id: 'i' + i, text: 'i'}))});
  await refused('menu|new', {items: 'about-tovrane'});
  await refused('menu|popup', {menu: 999999});
  const menu = await I.invoke('menu|new', {items: [
    {kind: 'item', id: 'about-tovrane', text: 'About'}, {kind: 'separator'},
    {kind: 'item', id: 'dev-reload', text: 'Reload'}, {kind: 'item', id: 'tray-quit', text: 'Tray quit'}]});
  document.addEventListener('click', () => {
    I.invoke('menu|popup', {menu, x: 20, y: 20}).then(() => report('/popped', menu), (e) => report('/popup-failed', e));
  });
  report('/menu-ready', menu);
});
)JS";

TEST_F(MenuTrayE2e, PageBuiltMenusReachTheMenuHandler) {
  AppRun app(json{{"pageScript", std::string(EVENT_REPORTER) + PAGE_MENU}});
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/menu-ready") == 1; })) << app.err();
  EXPECT_EQ(app.requested("POST", "/bad-accepted"), 0u);
  std::vector<std::string> errors;
  for (const auto& r : app.requests())
    if (r.value("path", "") == "/bad")
      errors.push_back(json::parse(r["body"].get<std::string>()).get<std::string>());
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "invalid menu: unknown kind \"checkbox\" of item 0");
  EXPECT_EQ(errors[1], "invalid menu: duplicate item id \"x\"");
  EXPECT_EQ(errors[2], "invalid menu: a menu holds at most 256 items, got 10000");
  EXPECT_EQ(errors[3], "invalid menu: `items` must be an array");
  EXPECT_EQ(errors[4], "menu 999999 not found");

  // Pops the menu up from the page and clicks its item number `row` (0: the first).
  auto choose = [&](std::size_t popped, int row) {
    const auto window = app.main_window();
    focus(window);
    sh("xdotool mousemove --window " + window + " 60 700 click 1");
    ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/popped") == popped; }));
    // The pop-up is the program's one small visible window: "x y width height".
    std::vector<long> menu;
    ASSERT_TRUE(wait_until([&] {
      auto line =
          sh(fmt::format("for w in $(xdotool search --onlyvisible --pid {} 2>/dev/null); do xdotool "
                         "getwindowgeometry --shell $w |"
                         " tr '\\n' ' '; echo; done | sed -n 's/.*X=\\([0-9-]*\\) Y=\\([0-9-]*\\) "
                         "WIDTH=\\([0-9]*\\) HEIGHT=\\([0-9]*\\).*/\\1 \\2 \\3 \\4/p' |"
                         " awk '$1 >= 0 && $3 > 40 && $3 < 300 && $4 < 200' | head -1",
                         app.pid()));
      std::istringstream in(line);
      menu.assign(std::istream_iterator<long>(in), {});
      return menu.size() == 4;
    }));
    // Rows are the three items (the separator is a few pixels); click the middle of the row.
    const long item_height = (menu[3] - 8) / 3;
    const long x = menu[0] + menu[2] / 2, y = menu[1] + 4 + item_height * row + item_height / 2;
    sh(fmt::format("xdotool mousemove {} {}", x, y - 3));
    std::this_thread::sleep_for(200ms);
    sh(fmt::format("xdotool mousemove {} {}", x, y));
    std::this_thread::sleep_for(200ms);
    sh("xdotool click 1");
  };
  // "about-tovrane": the program's about dialog, non-modal.
  choose(1, 0);
  ASSERT_TRUE(wait_until([&] { return app.visible_windows("About Tovrane") == 1; })) << sh("wmctrl -lp");
  EXPECT_EQ(app.visible_windows("Tovrane"), 1) << "the main window is still there";
  // The dialog carries the program's icon (its title bar and the task list show it).
  const auto about = sh("wmctrl -l | awk '/About Tovrane$/ { print $1 }' | head -1");
  EXPECT_NE(sh("xprop -id " + about + " _NET_WM_ICON | head -c 200").find("Icon (64 x 64)"),
            std::string::npos);
  sh("wmctrl -c 'About Tovrane'");
  ASSERT_TRUE(wait_until([&] { return app.visible_windows("About Tovrane") == 0; }));
  // "dev-reload": the main window loads its page again.
  choose(2, 1);
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/menu-ready") == 2; })) << app.err();
  // A tray id reaches the handler and does nothing there: a later choice, handled after it on the
  // same thread, finds the program running.
  choose(3, 2);
  choose(4, 1);
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/menu-ready") == 3; })) << app.err();
  EXPECT_EQ(app.out().find("📴 Exit requested"), std::string::npos);
  EXPECT_FALSE(app.wait_exit(0ms).has_value()) << "still running";
}

}  // namespace
