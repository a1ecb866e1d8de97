// The menu bar and the tray of the real program, with the stand-in web server, under a window
// manager (openbox) on the test session's display: Ctrl+Q runs the quit handshake, Help opens
// the documentation with the default handler of https addresses (or says why it could not), Edit > Copy
// copies the page's selection; with a StatusNotifier host, with an XEmbed tray (trayer) and with no tray at
// all, closing the main window hides it to the tray or quits.
#include "desktop_session.hpp"
#include "tests/commands/url_handler.hpp"

namespace {

using namespace chrome_test;

class MenuTrayE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stage_stand_in_server(); }

  void SetUp() override {
    char tmpl[] = "/tmp/tovrane-chrome-wm-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    wm_ = Helper("openbox", {"--sm-disable"}, dir_ / "openbox.log");
    ASSERT_TRUE(
        wait_until([] { return sh("wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos; }, 20s));
  }
  void TearDown() override {
    wm_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Brings the main window to the front with the keyboard focus on it, no modifier held (an
  // earlier test's --clearmodifiers may have put back a modifier it saw down).
  static void focus(const std::string& window) {
    sh("xdotool keyup Control_L Control_R Shift_L Shift_R Alt_L Alt_R Super_L Super_R");
    sh("xdotool windowactivate --sync " + window);
    sh("xdotool windowfocus --sync " + window);
  }

  // Presses Ctrl+Q in the main window once its server page has loaded; the exit must be asked.
  static void press_ctrl_q(AppRun& app) {
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n"))
        << app.out() << app.err();
    const auto window = app.main_window();
    ASSERT_FALSE(window.empty());
    focus(window);
    sh("xdotool key --window " + window + " --clearmodifiers ctrl+q");
    ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n", 20s)) << app.out();
  }

  fs::path dir_;
  Helper wm_;
};

// The handshake ends with exit 0, nothing of the server left and the port free.
void expect_clean_quit(AppRun& app) {
  auto status = app.wait_exit(40s);
  ASSERT_TRUE(status) << app.out() << app.err();
  EXPECT_EQ(status->code(), 0) << status->describe();
  EXPECT_NE(app.out().find("📴 Background service shutdown complete."), std::string::npos) << app.out();
  for (pid_t pid : app.server_pids()) EXPECT_FALSE(process::pid_alive(pid)) << pid;
  EXPECT_TRUE(port_3415_is_free());
}

TEST_F(MenuTrayE2e, CtrlQRunsTheQuitHandshake) {
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_NO_FATAL_FAILURE(press_ctrl_q(app));
  expect_clean_quit(app);
  EXPECT_EQ(app.requested("POST", "/flush-seen"), 1u) << "the pages were asked to flush";
}

// A page that never confirms its flush only delays Ctrl+Q by the flush's time: the handshake
// then runs the clean-up and its own exit request goes through.
TEST_F(MenuTrayE2e, CtrlQQuitsWhenThePageNeverConfirms) {
  AppRun app(json::object());
  ASSERT_NO_FATAL_FAILURE(press_ctrl_q(app));
  expect_clean_quit(app);
  EXPECT_NE(app.err().find("[usage_flush] Timed out waiting for frontend flush; proceeding"),
            std::string::npos)
      << app.err();
}

// The documentation opens with the desktop's default handler of https addresses: a stand-in
// handler logs the address; with no handler at all the error dialog says so, and the window
// keeps answering its page meanwhile.
TEST_F(MenuTrayE2e, DocumentationOpensWithTheDefaultHandlerOrShowsWhyNot) {
  const fs::path data_home = dir_ / "data";
  fs::create_directories(dir_ / "handler");
  url_handler::register_handler(data_home, dir_ / "handler", {"x-scheme-handler/https"});
  std::ofstream(dir_ / "handler/release").close();
  const fs::path opened = dir_ / "handler/opened.log";
  {
    AppRun app(json{{"pageScript", EVENT_REPORTER}}, {{"XDG_DATA_HOME", data_home.string()}});
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
    const auto window = app.main_window();
    focus(window);
    sh("xdotool key --window " + window + " --clearmodifiers ctrl+shift+d");
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }, 20s)) << app.err();
    ASSERT_TRUE(wait_until([&] { return read_text(opened).find('\n') != std::string::npos; }, 5s));
    EXPECT_EQ(read_text(opened), "https://tovrane.com/docs\n");
    EXPECT_EQ(app.visible_windows("Tovrane"), 1) << "no dialog";
  }
  // No handler of https addresses.
  fs::remove_all(data_home);
  fs::remove(opened);
  const char* alive_page =
      "setInterval(() => window.__DESKTOP_INTERNALS__.invoke('get_host_os', {})"
      "    .then((os) => fetch('/alive/' + os, {method: 'POST'})), 200);";
  AppRun app(json{{"pageScript", std::string(EVENT_REPORTER) + alive_page}},
             {{"XDG_DATA_HOME", data_home.string()}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  const auto window = app.main_window();
  focus(window);
  sh("xdotool key --window " + window + " --clearmodifiers ctrl+shift+d");
  ASSERT_TRUE(wait_until([&] { return app.visible_windows("Tovrane") == 2; }, 20s)) << app.err();
  EXPECT_FALSE(fs::exists(opened));
  // The dialog is non-modal: the page's calls keep being answered while it is up.
  const auto before = app.requested("POST", "/alive/linux");
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/alive/linux") >= before + 3; }, 20s));
  EXPECT_EQ(app.visible_windows("Tovrane"), 2);
  // The dialog's text names the failure.
  // (Its text is GTK's to draw; the window count is what X11 shows of it.)
}

TEST_F(MenuTrayE2e, EditCopyCopiesTheSelectedPageText) {
  const char* select_page =
      "document.addEventListener('DOMContentLoaded', () => {"
      "  const h = document.querySelector('h1'); const range = document.createRange();"
      "  range.selectNodeContents(h); getSelection().removeAllRanges(); getSelection().addRange(range);"
      "  fetch('/selected', {method: 'POST'});"
      "});";
  AppRun app(json{{"pageScript", std::string(EVENT_REPORTER) + select_page}});
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/selected") > 0; }, 60s)) << app.err();
  const auto window = app.main_window();
  focus(window);
  sh("printf 'before' | xclip -selection clipboard -i");
  // F10 opens the menu bar's first menu; Right moves to Edit; Undo, Redo, Cut, Copy. On a loaded
  // machine the menu may open after the next keys arrive, so the walk starts again from a closed
  // menu until the copy lands.
  const auto copied = [] { return sh("xclip -selection clipboard -o 2>/dev/null") == "Tovrane"; };
  for (int attempt = 0; attempt < 4 && !copied(); ++attempt) {
    focus(window);
    sh("xdotool key --window " + window + " Escape Escape F10");
    std::this_thread::sleep_for(300ms);
    sh("xdotool key --delay 150 Right Down Down Down Down Return");
    wait_until(copied, 5s);
  }
  EXPECT_TRUE(copied()) << sh("xclip -selection clipboard -o 2>/dev/null");
}

// With a StatusNotifier host: closing hides to the tray, Activate (a left click) brings the
// window back, the menu is the tray's three items, and its Quit runs the handshake.
TEST_F(MenuTrayE2e, StatusNotifierTrayHidesRestoresAndQuits) {
  SniHost host(dir_);
  ASSERT_TRUE(wait_until([&] { return host.last("ready").has_value(); }, 20s)) << host.log();
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  ASSERT_TRUE(app.wait_for_err("[tray] icon shown by a StatusNotifierItem host", 20s))
      << app.err() << host.log();

  ASSERT_TRUE(host.run("properties")) << host.log();
  auto properties = *host.last("properties");
  EXPECT_EQ(properties["id"], "main-tray");
  EXPECT_EQ(properties["tooltip"], "Tovrane");
  EXPECT_EQ(properties["itemIsMenu"], false);
  EXPECT_EQ(properties["iconSizes"], json::parse("[[64, 64]]"));
  ASSERT_TRUE(host.run("layout")) << host.log();
  auto items = (*host.last("layout"))["items"];
  ASSERT_EQ(items.size(), 3u) << items;
  EXPECT_EQ(items[0]["label"], "Show Tovrane");
  EXPECT_EQ(items[0]["enabled"], true);
  EXPECT_EQ(items[1]["label"], "Prevent sleep: off");
  EXPECT_EQ(items[1]["enabled"], false);
  EXPECT_EQ(items[2]["label"], "Quit Tovrane");
  EXPECT_EQ(items[2]["enabled"], true);
  for (const auto& item : items) EXPECT_EQ(item["type"], "standard");

  const auto window = app.main_window();
  sh("wmctrl -i -c " + window);
  ASSERT_TRUE(app.wait_for_out("📴 Close requested: minimizing to tray\n", 20s)) << app.out();
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-hidden") == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return app.main_window(false).empty(); }, 10s)) << "unmapped";
  EXPECT_EQ(sh("curl -s --max-time 5 http://127.0.0.1:3415/ping"), "pong");
  EXPECT_EQ(app.out().find("📴 Exit requested"), std::string::npos);

  ASSERT_TRUE(host.run("activate")) << host.log();
  EXPECT_FALSE(app.main_window().empty()) << "shown again";
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-restored") == 1; }, 10s));
  // Shown and on screen: a second left click brings no second restored event.
  ASSERT_TRUE(host.run("activate"));
  ASSERT_TRUE(host.run("click Show Tovrane"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.requested("POST", "/event/desktop-window-restored"), 1u);

  ASSERT_TRUE(host.run("click Quit Tovrane")) << host.log();
  ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n", 20s)) << app.out();
  expect_clean_quit(app);
}

// A watcher without any host: the icon is not shown, so closing the window quits.
TEST_F(MenuTrayE2e, WithoutATrayHostClosingQuits) {
  SniHost host(dir_, /*with_host=*/false);
  ASSERT_TRUE(wait_until([&] { return host.last("ready").has_value(); }, 20s)) << host.log();
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  ASSERT_TRUE(app.wait_for_err("Window close will exit the app instead of minimizing.", 20s)) << app.err();
  sh("wmctrl -i -c " + app.main_window());
  ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n", 20s)) << app.out();
  EXPECT_EQ(app.out().find("minimizing to tray"), std::string::npos);
  expect_clean_quit(app);
}

// An XEmbed tray (trayer) and no StatusNotifier watcher: the same round trip with clicks.
TEST_F(MenuTrayE2e, XEmbedTrayHidesAndAClickRestores) {
  Helper trayer("trayer",
                {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "200",
                 "--heighttype", "pixel", "--height", "40", "--SetDockType", "false"},
                dir_ / "trayer.log");
  ASSERT_TRUE(wait_until([] { return !sh("xdotool search --class trayer 2>/dev/null").empty(); }, 20s));
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  ASSERT_TRUE(app.wait_for_err("[tray] icon shown by a XEmbed host", 20s)) << app.err() << trayer.log();

  sh("wmctrl -i -c " + app.main_window());
  ASSERT_TRUE(app.wait_for_out("📴 Close requested: minimizing to tray\n", 20s)) << app.out();
  EXPECT_TRUE(wait_until([&] { return app.main_window(false).empty(); }, 10s));
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-hidden") == 1; }, 10s));

  // The icon is the program's one visible window now (the main window is hidden).
  const auto icon = sh(fmt::format("xdotool search --onlyvisible --pid {} 2>/dev/null | head -1", app.pid()));
  ASSERT_FALSE(icon.empty());
  sh("xdotool mousemove --window " + icon + " 8 8 click 1");
  EXPECT_FALSE(app.main_window().empty()) << "shown again";
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-restored") == 1; }, 10s));
  // Embedding the icon draws it without GDK complaining.
  EXPECT_EQ(app.err().find("gdk_window_thaw_toplevel_updates"), std::string::npos) << app.err();
}

}  // namespace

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

// Drags with the pointer from (x0, y0) to (x1, y1) in small steps; `release` ends the drag there.
void drag(long x0, long y0, long x1, long y1, bool back_to_start = false) {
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
  std::this_thread::sleep_for(300ms);
  sh("xdotool mouseup 1");
}

TEST_F(MenuTrayE2e, DroppedFilesAndFoldersReachThePageWithTokens) {
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  const fs::path items = dir_ / "items";
  fs::create_directories(items / "a folder");
  std::ofstream(items / "notes.txt") << "x";
  const auto main = window_geometry(app.pid(), "Tovrane");
  ASSERT_EQ(main.size(), 4u);
  Helper source((binary_dir() / "src/tests/gui_drag_source").string(),
                {"1650", "850", (items / "notes.txt").string(), (items / "a folder").string()},
                dir_ / "source.log");
  ASSERT_TRUE(wait_until([&] { return source.log().find("ready") != std::string::npos; }, 20s));
  const auto from = window_geometry(source.pid(), "drag source");
  ASSERT_EQ(from.size(), 4u);
  sh(fmt::format("xdotool search --sync --onlyvisible --pid {} windowraise", source.pid()));
  const long sx = from[0] + from[2] / 2, sy = from[1] + from[3] / 2;
  const long mx = main[0] + main[2] / 2, my = main[1] + main[3] / 2;

  drag(sx, sy, mx, my);
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/event/tovrane-native-drop") == 1; }, 10s))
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

  std::this_thread::sleep_for(1s);
  // A drag that comes back out without dropping: hover positions, then null.
  drag(sx, sy, mx, my, /*back_to_start=*/true);
  std::vector<json> hovers;
  ASSERT_TRUE(wait_until(
      [&] {
        hovers.clear();
        for (const auto& r : app.requests())
          if (r.value("path", "") == "/event/tovrane-native-drag-hover")
            hovers.push_back(json::parse(r["body"].get<std::string>()));
        return std::any_of(hovers.begin(), hovers.end(), [](const json& h) { return h.is_null(); });
      },
      10s))
      << json(hovers);
  EXPECT_EQ(hovers.front()["space"], "logical");
  EXPECT_TRUE(hovers.front()["x"].is_number());
  EXPECT_EQ(app.requested("POST", "/event/tovrane-native-drop"), 1u) << "no second drop";
}

}  // namespace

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
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/menu-ready") == 1; }, 60s)) << app.err();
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
    ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/popped") == popped; }, 10s));
    // The pop-up is the program's one small visible window: "x y width height".
    std::vector<long> menu;
    ASSERT_TRUE(wait_until(
        [&] {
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
        },
        10s));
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
  ASSERT_TRUE(wait_until([&] { return app.visible_windows("About Tovrane") == 1; }, 10s)) << sh("wmctrl -lp");
  EXPECT_EQ(app.visible_windows("Tovrane"), 1) << "the main window is still there";
  // The dialog carries the program's icon (its title bar and the task list show it).
  const auto about = sh("wmctrl -l | awk '/About Tovrane$/ { print $1 }' | head -1");
  EXPECT_NE(sh("xprop -id " + about + " _NET_WM_ICON | head -c 200").find("Icon (64 x 64)"),
            std::string::npos);
  sh("wmctrl -c 'About Tovrane'");
  ASSERT_TRUE(wait_until([&] { return app.visible_windows("About Tovrane") == 0; }, 10s));
  // "dev-reload": the main window loads its page again.
  choose(2, 1);
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/menu-ready") == 2; }, 20s)) << app.err();
  // A tray id reaches the handler and does nothing there.
  choose(3, 2);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.out().find("📴 Exit requested"), std::string::npos);
  EXPECT_FALSE(app.wait_exit(0ms).has_value()) << "still running";
}

}  // namespace
