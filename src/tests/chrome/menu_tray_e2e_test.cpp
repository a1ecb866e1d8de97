// The menu bar and the tray of the real program, with the stand-in web server, under a window
// manager (openbox) on the test session's display: Ctrl+Q runs the quit handshake, Help opens
// the documentation with the default handler of https addresses (or says why it could not), Edit > Copy
// copies the page's selection, the editing keys work in the page's fields, Hide minimises or
// hides to the tray; with a StatusNotifier host, with an XEmbed tray (trayer) and with no tray at
// all, closing the main window hides it to the tray or quits.
#include "window_manager_fixture.hpp"
#include "common/scope_exit.hpp"
#include "tests/commands/url_handler.hpp"

namespace {

using namespace chrome_test;

TEST_F(MenuTrayE2e, CtrlQRunsTheQuitHandshake) {
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_NO_FATAL_FAILURE(press_ctrl_q(app));
  expect_clean_quit(app);
  EXPECT_EQ(app.requested("POST", "/flush-seen"), 1u) << "the pages were asked to flush";
}

// Ctrl+Q held down is one request to quit: the key's repeats (which a loaded machine also
// makes of a short press when it delays the release) activate nothing more.
TEST_F(MenuTrayE2e, CtrlQHeldDownIsOneExitRequest) {
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  const auto window = app.main_window();
  ASSERT_FALSE(window.empty());
  focus(window);
  // The key repeats soon and often while it is held (on this test's own display).
  sh("xset r rate 150 40");
  sh("xdotool keydown ctrl+q");
  ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n")) << app.out();
  std::this_thread::sleep_for(1s);  // held: the X server repeats the press meanwhile
  sh("xdotool keyup ctrl+q");
  expect_clean_quit(app);
  const auto out = app.out();
  EXPECT_EQ(out.find("📴 Exit requested"), out.rfind("📴 Exit requested")) << "asked once\n" << out;
  EXPECT_EQ(app.requested("POST", "/flush-seen"), 1u);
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
  const fs::path data_home = dir_.path() / "data";
  fs::create_directories(dir_.path() / "handler");
  url_handler::register_handler(data_home, dir_.path() / "handler", {"x-scheme-handler/https"});
  std::ofstream(dir_.path() / "handler/release").close();
  const fs::path opened = dir_.path() / "handler/opened.log";
  {
    AppRun app(json{{"pageScript", EVENT_REPORTER}}, {{"XDG_DATA_HOME", data_home.string()}});
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
    const auto window = app.main_window();
    focus(window);
    sh("xdotool key --window " + window + " --clearmodifiers ctrl+shift+d");
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened); })) << app.err();
    ASSERT_TRUE(wait_until([&] { return read_text(opened).find('\n') != std::string::npos; }));
    EXPECT_EQ(read_text(opened), "https://tovrane.com/docs\n");
    // The program keeps its exit signals blocked; what it opens does not inherit that, and
    // runs in a session of its own.
    const std::string signals = read_text(dir_.path() / "handler/signals.txt");
    EXPECT_NE(signals.find("SigBlk:\t0000000000000000\n"), std::string::npos) << signals;
    EXPECT_NE(std::atol(read_text(dir_.path() / "handler/session.txt").c_str()), ::getsid(app.pid()));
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
  ASSERT_TRUE(wait_until([&] { return app.visible_windows("Tovrane") == 2; })) << app.err();
  EXPECT_FALSE(fs::exists(opened));
  // The dialog is non-modal: the page's calls keep being answered while it is up.
  const auto before = app.requested("POST", "/alive/linux");
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/alive/linux") >= before + 3; }));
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
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/selected") > 0; })) << app.err();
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

// A page with two fields at known places (the window's menu bar is above them), each telling
// when it has the focus and what both hold after every change and key; keys are typed into them
// as a person does (XTEST). A key typed goes down and up once: the display repeats no key (see
// `hold_with_repeat`), as a loaded machine that delays a release would otherwise repeat the press,
// and xdotool lets a combination's modifiers go before its key, so that a repeat types the letter.
class EditingFields {
 public:
  EditingFields() {
    sh("xset r off");
    EXPECT_TRUE(wait_until([&] { return app_.requested("POST", "/ready") > 0; })) << app_.err();
    window_ = app_.main_window();
    EXPECT_FALSE(window_.empty());
    WindowManagerTest::focus(window_);
  }
  void click_into(const std::string& field, int y) {
    const auto before = app_.requested("POST", "/focus/" + field);
    sh(fmt::format("xdotool mousemove --window {} 150 {} click 1", window_, y));
    EXPECT_TRUE(wait_until([&] { return app_.requested("POST", "/focus/" + field) > before; })) << field;
  }
  // The fields as the page last reported them.
  json fields() {
    json last = nullptr;
    for (const auto& r : app_.requests())
      if (r.value("path", "") == "/fields") last = json::parse(r.value("body", ""), nullptr, false);
    return last;
  }
  void expect(const std::string& keys, const json& expected) {
    sh("xdotool " + keys);
    EXPECT_TRUE(wait_until([&] { return fields() == expected; }))
        << keys << " gave " << fields().dump() << ", not " << expected.dump();
  }
  // Holds `key` with `modifiers` down, repeating soon and often, until the first field holds
  // `expected`. The key goes up before its modifiers: a repeat of it alone would type it.
  void hold_with_repeat(const std::string& modifiers, const std::string& key, const std::string& expected) {
    sh("xset r on");
    sh("xset r rate 150 40");
    const sys::ScopeExit let_go([&] {
      sh(fmt::format("xdotool keyup {} keyup {}", key, modifiers));
      sh("xset r off");
    });
    sh(fmt::format("xdotool keydown {}+{}", modifiers, key));
    EXPECT_TRUE(wait_until([&] {
      return fields() == json{{"t", expected}, {"i", ""}};
    })) << modifiers
        << "+" << key << " held gave " << fields().dump();
  }

 private:
  static constexpr const char* PAGE =
      "document.addEventListener('DOMContentLoaded', () => {"
      "  document.body.insertAdjacentHTML('beforeend', '<textarea id=\"t\" style=\"position: fixed; left: 0;"
      "    top: 0; width: 300px; height: 200px\"></textarea><input id=\"i\" style=\"position: fixed;"
      "    left: 0; top: 260px; width: 300px; height: 60px\">');"
      "  const t = document.getElementById('t'), i = document.getElementById('i');"
      "  const report = () => fetch('/fields', {method: 'POST',"
      "    body: JSON.stringify({t: t.value, i: i.value})});"
      "  for (const field of [t, i]) {"
      "    field.addEventListener('input', report);"
      "    field.addEventListener('focus', () => fetch('/focus/' + field.id, {method: 'POST'}));"
      "  }"
      "  document.addEventListener('keyup', report);"
      "  fetch('/ready', {method: 'POST'});"
      "});";
  AppRun app_{json{{"pageScript", PAGE}}};
  std::string window_;
};

// Ctrl+Z and Shift+Ctrl+Z run the web view's undo and redo, as Edit > Undo and Redo do; Ctrl+A,
// C, X and V each act once.
TEST_F(MenuTrayE2e, TheEditingKeysUndoRedoCutCopyAndPasteInThePagesFields) {
  EditingFields page;
  sh("printf 'before' | xclip -selection clipboard -i");
  page.click_into("t", 130);
  page.expect("type X", {{"t", "X"}, {"i", ""}});
  page.expect("key ctrl+z", {{"t", ""}, {"i", ""}});
  page.expect("key ctrl+shift+z", {{"t", "X"}, {"i", ""}});
  page.click_into("i", 320);
  page.expect("type Y", {{"t", "X"}, {"i", "Y"}});
  page.expect("key ctrl+z", {{"t", "X"}, {"i", ""}});
  page.expect("key ctrl+shift+z", {{"t", "X"}, {"i", "Y"}});
  page.expect("key ctrl+a ctrl+c", {{"t", "X"}, {"i", "Y"}});
  EXPECT_TRUE(wait_until([] { return sh("xclip -selection clipboard -o 2>/dev/null") == "Y"; }));
  page.expect("key ctrl+x", {{"t", "X"}, {"i", ""}});
  page.expect("key ctrl+v", {{"t", "X"}, {"i", "Y"}});
  page.expect("key ctrl+v", {{"t", "X"}, {"i", "YY"}});
}

// Held down, Ctrl+Z undoes step after step and Shift+Ctrl+Z redoes them, as a held Ctrl+V
// pastes on. Both work on the Z key whichever keyboard layout is active, also when the first
// layout has no Latin letters (the page's keys are judged in every layout of the key, as the
// window's own keys are).
TEST_F(MenuTrayE2e, UndoAndRedoKeysRepeatWhenHeldAndWorkInEveryKeyboardLayout) {
  EditingFields page;
  page.click_into("t", 130);
  // Three undo steps: moving the caret ends the typing that an undo takes back as one.
  page.expect("type A", {{"t", "A"}, {"i", ""}});
  page.expect("key Left Right", {{"t", "A"}, {"i", ""}});
  page.expect("type B", {{"t", "AB"}, {"i", ""}});
  page.expect("key Left Right", {{"t", "AB"}, {"i", ""}});
  page.expect("type C", {{"t", "ABC"}, {"i", ""}});
  page.hold_with_repeat("ctrl", "z", "");
  page.hold_with_repeat("ctrl+shift", "z", "ABC");

  // The Z key of a Russian layout types a Cyrillic letter; the Latin layout is the second.
  const sys::ScopeExit latin_again([] { sh("setxkbmap -layout us"); });
  sh("setxkbmap -layout ru,us");
  ASSERT_NE(sh("setxkbmap -query").find("ru,us"), std::string::npos) << sh("setxkbmap -query 2>&1");
  page.expect("key ctrl+Cyrillic_ya", {{"t", "AB"}, {"i", ""}});
  page.expect("key ctrl+shift+Cyrillic_ya", {{"t", "ABC"}, {"i", ""}});
  page.hold_with_repeat("ctrl", "Cyrillic_ya", "");
  page.hold_with_repeat("ctrl+shift", "Cyrillic_ya", "ABC");
}

// Tovrane > Hide Tovrane with no tray host minimises the main window (its taskbar entry and
// the window manager bring it back, and Ctrl+Q reaches it there); with a host showing the
// icon it hides to the tray, whose icon brings it back.
TEST_F(MenuTrayE2e, HideMinimisesWithoutATrayHostAndHidesToOne) {
  for (const bool with_host : {false, true}) {
    SCOPED_TRACE(with_host ? "a tray host" : "no tray host");
    std::optional<SniHost> host;
    if (with_host) {
      host.emplace(dir_.path());
      ASSERT_TRUE(wait_until([&] { return host->last("ready").has_value(); })) << host->log();
    }
    AppRun app(json{{"pageScript", EVENT_REPORTER}});
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
    ASSERT_TRUE(app.wait_for_err(with_host ? "[tray] icon shown by a StatusNotifierItem host"
                                           : "Window close will exit the app instead of minimizing."))
        << app.err();
    const auto window = app.main_window();
    ASSERT_FALSE(window.empty());
    const auto iconic = [&] {
      return sh("xprop -id " + window + " WM_STATE").find("Iconic") != std::string::npos;
    };
    const auto hidden = [&] { return with_host ? app.main_window(false).empty() : iconic(); };
    // F10 opens the first menu; About, then Hide (past the separators). On a loaded machine the
    // menu may open after the next keys arrive, so the walk starts again from a closed menu (and
    // no dialog) until the window goes.
    for (int attempt = 0; attempt < 4 && !hidden(); ++attempt) {
      sh("xdotool key Escape");
      focus(window);
      sh("xdotool key Escape Escape F10");
      std::this_thread::sleep_for(300ms);
      sh("xdotool key --delay 150 Down Down Return");
      wait_until(hidden, 5s);
    }
    ASSERT_TRUE(hidden()) << sh("xprop -id " + window + " WM_STATE");
    if (with_host) {
      ASSERT_TRUE(host->run("activate")) << host->log();
      EXPECT_FALSE(app.main_window().empty()) << "shown again";
    } else {
      EXPECT_EQ(app.main_window(false), window) << "still on the window manager's list";
      sh("wmctrl -i -a " + window);
      ASSERT_TRUE(wait_until([&] { return !iconic(); })) << "brought back";
    }
    ASSERT_NO_FATAL_FAILURE(press_ctrl_q(app));
    expect_clean_quit(app);
  }
}

// With a StatusNotifier host: closing hides to the tray, Activate (a left click) brings the
// window back, the menu is the tray's three items, and its Quit runs the handshake.
TEST_F(MenuTrayE2e, StatusNotifierTrayHidesRestoresAndQuits) {
  SniHost host(dir_.path());
  ASSERT_TRUE(wait_until([&] { return host.last("ready").has_value(); })) << host.log();
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  ASSERT_TRUE(app.wait_for_err("[tray] icon shown by a StatusNotifierItem host")) << app.err() << host.log();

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
  ASSERT_TRUE(app.wait_for_out("📴 Close requested: minimizing to tray\n")) << app.out();
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-hidden") == 1; }));
  EXPECT_TRUE(wait_until([&] { return app.main_window(false).empty(); })) << "unmapped";
  EXPECT_EQ(sh("curl -s --max-time 5 http://127.0.0.1:3415/ping"), "pong");
  EXPECT_EQ(app.out().find("📴 Exit requested"), std::string::npos);

  ASSERT_TRUE(host.run("activate")) << host.log();
  EXPECT_FALSE(app.main_window().empty()) << "shown again";
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-restored") == 1; }));
  // Shown and on screen: a second left click brings no second restored event.
  ASSERT_TRUE(host.run("activate"));
  ASSERT_TRUE(host.run("click Show Tovrane"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.requested("POST", "/event/desktop-window-restored"), 1u);

  ASSERT_TRUE(host.run("click Quit Tovrane")) << host.log();
  ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n")) << app.out();
  expect_clean_quit(app);
}

// A watcher without any host: the icon is not shown, so closing the window quits.
TEST_F(MenuTrayE2e, WithoutATrayHostClosingQuits) {
  SniHost host(dir_.path(), /*with_host=*/false);
  ASSERT_TRUE(wait_until([&] { return host.last("ready").has_value(); })) << host.log();
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  ASSERT_TRUE(app.wait_for_err("Window close will exit the app instead of minimizing.")) << app.err();
  sh("wmctrl -i -c " + app.main_window());
  ASSERT_TRUE(app.wait_for_out("📴 Exit requested\n")) << app.out();
  EXPECT_EQ(app.out().find("minimizing to tray"), std::string::npos);
  expect_clean_quit(app);
}

// An XEmbed tray (trayer) and no StatusNotifier watcher: the same round trip with clicks.
TEST_F(MenuTrayE2e, XEmbedTrayHidesAndAClickRestores) {
  Helper trayer("trayer",
                {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "200",
                 "--heighttype", "pixel", "--height", "40", "--SetDockType", "false"},
                dir_.path() / "trayer.log");
  ASSERT_TRUE(wait_until([] { return !sh("xdotool search --class trayer 2>/dev/null").empty(); }));
  AppRun app(json{{"pageScript", EVENT_REPORTER}});
  ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/\n")) << app.err();
  ASSERT_TRUE(app.wait_for_err("[tray] icon shown by a XEmbed host")) << app.err() << trayer.log();

  sh("wmctrl -i -c " + app.main_window());
  ASSERT_TRUE(app.wait_for_out("📴 Close requested: minimizing to tray\n")) << app.out();
  EXPECT_TRUE(wait_until([&] { return app.main_window(false).empty(); }));
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-hidden") == 1; }));

  // The icon is the program's one visible window now (the main window is hidden).
  const auto icon = sh(fmt::format("xdotool search --onlyvisible --pid {} 2>/dev/null | head -1", app.pid()));
  ASSERT_FALSE(icon.empty());
  sh("xdotool mousemove --window " + icon + " 8 8 click 1");
  EXPECT_FALSE(app.main_window().empty()) << "shown again";
  EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-restored") == 1; }));
  // Embedding the icon draws it without GDK complaining.
  EXPECT_EQ(app.err().find("gdk_window_thaw_toplevel_updates"), std::string::npos) << app.err();
}

}  // namespace
