// A menu that the page builds and installs as its window's menu bar, in the real program with
// the stand-in web server under a window manager: the bar shows the menu's items as they are
// after the page changed them, and a click on one reaches the program's menu-event handler.
#include "window_manager_fixture.hpp"

namespace {

using namespace chrome_test;

class PageMenuE2e : public WindowManagerTest {};

// The page fills the Help menu of the program's bar, then installs a menu whose only item has
// an id the program ignores as the whole bar, then puts the about item first: only a bar
// rebuilt after that change opens the about dialog on a click at its left end.
TEST_F(PageMenuE2e, AnInstalledPageMenuIsTheWindowsMenuBar) {
  const char* page =
      "(async () => {"
      "  const invoke = window.__DESKTOP_INTERNALS__.invoke;"
      "  const report = (what) => fetch('/page-menu', {method: 'POST', body: JSON.stringify(what)});"
      "  try {"
      "    const help = await invoke('menu|new', {items: [{kind: 'item', id: 'page-help', text: 'Page "
      "help'}]});"
      "    await invoke('menu|set_as_help_menu', {menu: help});"
      "    const menu = await invoke('menu|new', {items: [{kind: 'item', id: 'page-nothing', text: "
      "'Nothing'}]});"
      "    await invoke('menu|set_as_window_menu', {menu});"
      "    await invoke('menu|prepend', {menu, items: [{kind: 'item', id: 'about-tovrane', text: 'About this "
      "program'}]});"
      "    report(await invoke('menu|items', {menu}));"
      "  } catch (error) { report({error: String(error)}); }"
      "})();";
  AppRun app(json{{"pageScript", std::string(EVENT_REPORTER) + page}});
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/page-menu") > 0; })) << app.err();
  json reported;
  for (const auto& r : app.requests())
    if (r.value("path", "") == "/page-menu") reported = json::parse(r.value("body", ""), nullptr, false);
  ASSERT_TRUE(reported.is_array()) << reported;
  ASSERT_EQ(reported.size(), 2u) << reported;
  EXPECT_EQ(reported[0]["id"], "about-tovrane");

  const auto window = app.main_window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(app.visible_windows("About Tovrane"), 0);
  sh("xdotool windowactivate --sync " + window);
  // The bar runs along the top of the window's client area; its first entry starts at the left.
  sh("xdotool mousemove --window " + window + " 20 10 click 1");
  EXPECT_TRUE(wait_until([&] { return app.visible_windows("About Tovrane") == 1; }))
      << sh("wmctrl -lp") << app.err();
  // Replacing the program's own bar (items with keys) leaves no object used after it went.
  EXPECT_EQ(app.err().find("GLib-GObject"), std::string::npos) << app.err();
}

}  // namespace
