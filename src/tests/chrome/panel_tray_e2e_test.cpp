// The program's tray icon with real desktop panels, each on a display and a session bus of the
// test's own: xfce4-panel (its tray serves StatusNotifierItems and XEmbed icons) and tint2 (an
// XEmbed tray). A panel that starts seconds after the program shows the icon, one that restarts
// shows it again, and closing the main window hides it exactly while a panel shows the icon
// (otherwise it quits). A screenshot of the panel shows the icon drawn. A panel that goes while
// the main window is hidden in it gives the window back.
#include "desktop_session.hpp"
#include "tests/commands/private_session_bus.hpp"
#include "support/scoped_env.hpp"

#include <set>

namespace {

using namespace chrome_test;

// The icon's main colour (resources/icons/icon.png).
constexpr const char* ICON_BLUE = "#2F6FED";

class PanelTrayE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stage_stand_in_server(); }

  void SetUp() override {
    bus_.emplace();
    ASSERT_FALSE(bus().address().empty());
    display_.emplace(dir_.path(), std::vector<std::string>{"1280x800x24"});
    ASSERT_FALSE(display_->name().empty());
    // The test's tools (wmctrl, xdotool) look at this display.
    display_env_.emplace("DISPLAY", display_->name().c_str());
  }
  void TearDown() override {
    display_env_.reset();
    display_.reset();
    bus_.reset();
  }

  // The environment of the desktop's programs: this test's display and bus, its own settings.
  std::string env() const {
    return fmt::format("DISPLAY={} DBUS_SESSION_BUS_ADDRESS={} XDG_CONFIG_HOME={} NO_AT_BRIDGE=1",
                       display_->name(), bus().address(), (dir_.path() / "config").string());
  }
  Helper start(const std::string& name, const std::string& command) const {
    return Helper("/bin/sh", {"-c", "exec env " + env() + " " + command}, dir_.path() / (name + ".log"));
  }

  AppRun run_app() const {
    return AppRun(json{{"pageScript", EVENT_REPORTER}}, {{"DISPLAY", display_->name()}});
  }

  // The program's small visible windows: its XEmbed icons.
  std::set<std::string> icon_windows(pid_t pid) const {
    std::set<std::string> out;
    std::istringstream in(sh(fmt::format(
        "export DISPLAY={}; for w in $(xdotool search --onlyvisible --pid {} 2>/dev/null); do "
        "echo $w $(xdotool getwindowgeometry --shell $w | tr '\\n' ' '); done | awk '{{ split($5, w, \"=\"); "
        "split($6, h, \"=\"); if (w[2] <= 64 && h[2] <= 64) print $1 }}'",
        display_->name(), pid)));
    for (std::string id; in >> id;) out.insert(id);
    return out;
  }

  // How many pixels of window `id` (as the screen shows it) have the icon's colour.
  long icon_pixels(const std::string& id) const {
    const auto count = sh(fmt::format(
        "import -display {} -window {} png:- 2>/dev/null | convert png:- -fuzz 12% -fill black +opaque '{}' "
        "-fill white -opaque '{}' -format '%[fx:round(mean*w*h)]' info: 2>/dev/null",
        display_->name(), id, ICON_BLUE, ICON_BLUE));
    return count.empty() ? -1 : std::stol(count);
  }

  // The panel windows of a program with WM_CLASS `klass`.
  std::vector<std::string> windows_of_class(const std::string& klass) const {
    std::vector<std::string> out;
    std::istringstream in(display_->sh_on("xdotool search --onlyvisible --class " + klass + " 2>/dev/null"));
    for (std::string id; in >> id;) out.push_back(id);
    return out;
  }
  // Whether a panel window of `klass` shows the icon: a good part of a 16 to 32 pixel icon in
  // its colour.
  bool panel_draws_icon(const std::string& klass) const {
    for (const auto& id : windows_of_class(klass))
      if (icon_pixels(id) >= 120) return true;
    return false;
  }

  // The StatusNotifier items the watcher lists.
  std::string registered_items() const {
    return sh(fmt::format(
        "gdbus call --address '{}' --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
        "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "
        "RegisteredStatusNotifierItems",
        bus().address()));
  }
  // A left click on the StatusNotifierItem, as a host sends it.
  void activate_item(pid_t pid) const {
    sh(fmt::format(
        "gdbus call --address '{}' --dest org.kde.StatusNotifierItem-{}-1 --object-path /StatusNotifierItem "
        "--method org.kde.StatusNotifierItem.Activate 0 0",
        bus().address(), pid));
  }

  // xfce4-panel with one panel holding the tray, and its settings daemon on this test's bus.
  Helper start_xfconfd() const {
    const fs::path channels = dir_.path() / "config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channels);
    std::ofstream(channels / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=640;y=780"/>
      <property name="length" type="uint" value="20"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="40"/>
      <property name="icon-size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
    Helper xfconfd = start("xfconfd", "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd");
    EXPECT_TRUE(test_support::wait_until([&] { return bus().has_owner("org.xfce.Xfconf"); }));
    return xfconfd;
  }
  Helper start_xfce_panel() const { return start("xfce4-panel", "xfce4-panel --disable-wm-check"); }
  bool xfce_panel_ready() const {
    return bus().has_owner("org.kde.StatusNotifierWatcher") && !windows_of_class("xfce4-panel").empty();
  }

  Helper start_tint2() const {
    std::ofstream(dir_.path() / "tint2rc") << "panel_items = S\n"
                                              "panel_size = 200 40\n"
                                              "panel_position = bottom center horizontal\n"
                                              "panel_background_id = 0\n"
                                              "systray_padding = 4 4 4\n"
                                              "systray_icon_size = 32\n"
                                              "systray_sort = ascending\n";
    return start("tint2", "tint2 -c " + (dir_.path() / "tint2rc").string());
  }

  const private_session_bus::PrivateSessionBus& bus() const { return bus_->bus(); }

  TempDir dir_{"tovrane-panel-tray"};
  std::optional<test_support::ScopedEnv> display_env_;
  std::optional<private_session_bus::ScopedSessionBus> bus_;
  std::optional<OwnDisplay> display_;
};

const char* SHOWN_SNI = "[tray] icon shown by a StatusNotifierItem host";
const char* SHOWN_XEMBED = "[tray] icon shown by a XEmbed host";
const char* NO_TRAY = "Window close will exit the app instead of minimizing.";
const char* HIDDEN = "📴 Close requested: minimizing to tray\n";
const char* QUIT = "📴 Exit requested\n";

// Whether the program's last word on its icon is that no tray host shows it. A tray may take the
// icon, let it go and take it again as it starts: an earlier such line can stand before the
// icon's last showing.
bool no_host_shows_icon(const std::string& err) {
  const auto gone = err.rfind("no tray host shows the icon any longer");
  const auto shown = err.rfind("[tray] icon shown by");
  return gone != std::string::npos && (shown == std::string::npos || gone > shown);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(PanelTrayE2e, AnXfcePanelThatRestartsShowsTheIconAgainAndCloseStillHides) {
  Helper xfconfd = start_xfconfd();
  Helper panel = start_xfce_panel();
  ASSERT_TRUE(wait_until([&] { return xfce_panel_ready(); })) << panel.log();
  AppRun app = run_app();
  ASSERT_TRUE(app.wait_for_err(SHOWN_SNI)) << app.err() << panel.log();
  const std::string item = fmt::format("StatusNotifierItem-{}-1", app.pid());
  EXPECT_NE(registered_items().find(item), std::string::npos) << registered_items();
  ASSERT_TRUE(wait_until([&] { return panel_draws_icon("xfce4-panel"); })) << "drawn in the panel";
  EXPECT_TRUE(icon_windows(app.pid()).empty()) << "one icon: no XEmbed icon beside the item";

  // The panel restarts: its watcher leaves and comes back; the item registers again. A new
  // panel once the old one is gone, not `xfce4-panel -r`: the panel that re-executes itself
  // can find its old instance still on the bus and give up.
  panel.stop();
  ASSERT_TRUE(wait_until([&] { return no_host_shows_icon(app.err()); })) << app.err();
  panel = start_xfce_panel();
  ASSERT_TRUE(wait_until([&] { return xfce_panel_ready(); })) << panel.log();
  ASSERT_TRUE(wait_until([&] { return count_of(app.err(), SHOWN_SNI) == 2; })) << app.err() << panel.log();
  ASSERT_TRUE(wait_until([&] { return registered_items().find(item) != std::string::npos; }))
      << registered_items();
  ASSERT_TRUE(wait_until([&] { return panel_draws_icon("xfce4-panel"); })) << "drawn again";

  const auto window = app.main_window();
  ASSERT_FALSE(window.empty());
  display_->sh_on("wmctrl -i -c " + window);
  ASSERT_TRUE(app.wait_for_out(HIDDEN)) << app.out();
  EXPECT_TRUE(wait_until([&] { return app.main_window(false).empty(); })) << "hidden";
  EXPECT_EQ(app.out().find(QUIT), std::string::npos);
  activate_item(app.pid());
  EXPECT_FALSE(app.main_window().empty()) << "a click on the icon shows it again";
  ASSERT_EQ(std::system(("env " + env() + " xfce4-panel -q >/dev/null 2>&1").c_str()), 0);
  panel.stop();
}

// A panel that starts after the program shows the icon; while it does closing hides the
// window, and once it has gone closing quits again.
TEST_F(PanelTrayE2e, AnXfcePanelThatStartsLaterShowsTheIcon) {
  Helper xfconfd = start_xfconfd();
  AppRun app = run_app();
  // The panel loses the login race: it starts once the program has given up waiting for a host.
  ASSERT_TRUE(app.wait_for_err(NO_TRAY)) << app.err();
  Helper panel = start_xfce_panel();
  ASSERT_TRUE(app.wait_for_err(SHOWN_SNI)) << app.err() << panel.log();
  ASSERT_TRUE(wait_until([&] { return panel_draws_icon("xfce4-panel"); })) << "drawn in the panel";
  // The panel may have embedded the waiting XEmbed icon first: it stands back for the item.
  EXPECT_TRUE(wait_until([&] { return icon_windows(app.pid()).empty(); })) << "one icon";

  display_->sh_on("wmctrl -i -c " + app.main_window());
  ASSERT_TRUE(app.wait_for_out(HIDDEN)) << app.out();
  EXPECT_TRUE(wait_until([&] { return app.main_window(false).empty(); })) << "hidden";
  activate_item(app.pid());
  ASSERT_FALSE(app.main_window().empty()) << "shown again";

  ASSERT_EQ(std::system(("env " + env() + " xfce4-panel -q >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return no_host_shows_icon(app.err()); })) << app.err();
  display_->sh_on("wmctrl -i -c " + app.main_window());
  ASSERT_TRUE(app.wait_for_out(QUIT)) << app.out();
  EXPECT_EQ(count_of(app.out(), HIDDEN), 1u);
  EXPECT_TRUE(app.wait_exit(40s).has_value());
}

TEST_F(PanelTrayE2e, ATint2TrayThatStartsLaterEmbedsTheIcon) {
  AppRun app = run_app();
  // The panel loses the login race: it starts once the program has given up waiting for a host.
  ASSERT_TRUE(app.wait_for_err(NO_TRAY)) << app.err();
  Helper tint2 = start_tint2();
  ASSERT_TRUE(app.wait_for_err(SHOWN_XEMBED)) << app.err() << tint2.log();
  std::set<std::string> icons;
  ASSERT_TRUE(wait_until([&] { return (icons = icon_windows(app.pid())).size() == 1; }));
  const std::string icon = *icons.begin();
  ASSERT_TRUE(wait_until([&] { return icon_pixels(icon) >= 120; })) << icon_pixels(icon) << " pixels drawn";

  display_->sh_on("wmctrl -i -c " + app.main_window());
  ASSERT_TRUE(app.wait_for_out(HIDDEN)) << app.out();
  EXPECT_TRUE(wait_until([&] { return app.main_window(false).empty(); })) << "hidden";
  display_->sh_on("xdotool mousemove --window " + icon + " 8 8 click 1");
  ASSERT_FALSE(app.main_window().empty()) << "a click on the icon shows it again";

  tint2.stop();
  ASSERT_TRUE(wait_until([&] { return no_host_shows_icon(app.err()); })) << app.err();
  const auto window = app.main_window();
  display_->sh_on("wmctrl -i -c " + window);
  ASSERT_TRUE(app.wait_for_out(QUIT)) << app.out() << app.err();
  EXPECT_TRUE(app.wait_exit(40s).has_value());
  // Embedding the icon draws it without GDK complaining.
  EXPECT_EQ(app.err().find("CRITICAL"), std::string::npos) << app.err();
}

// The last tray goes while the main window is hidden in it: with no icon to click, the window
// comes back (and the pages hear it was restored).
TEST_F(PanelTrayE2e, AWindowHiddenInATrayThatGoesComesBack) {
  std::optional<Helper> xfconfd;
  const struct {
    const char* panel;
    std::function<Helper()> start;
    const char* shown;
  } panels[] = {
      {"xfce4-panel",
       [&] {
         if (!xfconfd) xfconfd.emplace(start_xfconfd());
         return start_xfce_panel();
       },
       SHOWN_SNI},
      {"tint2", [&] { return start_tint2(); }, SHOWN_XEMBED},
  };
  for (const auto& p : panels) {
    SCOPED_TRACE(p.panel);
    Helper panel = p.start();
    AppRun app = run_app();
    ASSERT_TRUE(app.wait_for_err(p.shown)) << app.err() << panel.log();
    // The page that hears the window's events is there.
    ASSERT_TRUE(app.wait_for_out("[test] page-load finished main http://127.0.0.1:3415/")) << app.out();
    display_->sh_on("wmctrl -i -c " + app.main_window());
    ASSERT_TRUE(app.wait_for_out(HIDDEN)) << app.out();
    ASSERT_TRUE(wait_until([&] { return app.main_window(false).empty(); })) << "hidden";
    ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-hidden") == 1; }))
        << app.out() << app.err() << read_text(app.requests_path());

    panel.stop();
    ASSERT_TRUE(wait_until([&] { return no_host_shows_icon(app.err()); })) << app.err();
    EXPECT_FALSE(app.main_window().empty()) << "shown again";
    EXPECT_TRUE(wait_until([&] { return app.requested("POST", "/event/desktop-window-restored") == 1; }));
    EXPECT_EQ(app.out().find(QUIT), std::string::npos) << app.out();
  }
}

}  // namespace
