// Tray icons that a page makes, in the real program with the stand-in web server, on a session
// bus of the test's own with the scripted StatusNotifier watcher and host: the host sees the
// page's icon beside the program's own "main-tray" with its title, tooltip, image and menu; a
// click reaches the page, a menu choice the program's menu handler; hiding, retitling, a new
// menu and removing the icon show on the host, and the program's own icon stays. Without a
// watcher, on a display of the test's own with an XEmbed tray (trayer), the icon is embedded,
// hides, comes back and goes, and a click on it reaches the page.
#include "desktop_session.hpp"
#include "tests/commands/private_session_bus.hpp"
#include "tests/commands/url_handler.hpp"

#include <set>

namespace {

using namespace chrome_test;

// A page that runs `steps` once loaded, with `I` (the page interface), `report` (a POST to the
// stand-in server) and `go` at hand: before each step the page waits for the test's go-ahead, a
// file "go-<n>" in its home folder, so the test checks the host between steps. Icon events and
// a failure are reported.
std::string stepped_page(const char* steps) {
  return std::string(R"JS(
const I = window.__DESKTOP_INTERNALS__;
const report = (path, value) => fetch(path, {method: 'POST', body: JSON.stringify(value === undefined ? null : value)});
I.listen('tray-icon-event', (e) => report('/tray-event', e.payload));
document.addEventListener('DOMContentLoaded', async () => {
  try {
    const home = await I.invoke('path|resolve_directory', {directory: 'home'});
    const go = async (step) => {
      while (!(await I.invoke('fs|exists', {path: home + '/go-' + step}))) await new Promise((r) => setTimeout(r, 100));
    };
)JS") + steps +
         R"JS(
  } catch (e) {
    report('/failed', String(e));
  }
});
)JS";
}

// The StatusNotifierItem round.
const char* PAGE_TRAY = R"JS(
    const image = await I.invoke('image|new', {width: 2, height: 2, rgba: Array(16).fill(200)});
    const menu = await I.invoke('menu|new', {items: [{kind: 'item', id: 'page-alpha', text: 'Alpha'},
      {kind: 'separator'}, {kind: 'item', id: 'help-docs', text: 'Docs'}]});
    await I.invoke('menu|set_checked', {menu, item: 'page-alpha', checked: true});
    const {rid, id} = await I.invoke('tray|new', {id: 'page-tray', icon: image, tooltip: 'Page tip', title: 'Page title', menu});
    report('/made', {rid, id, found: await I.invoke('tray|get_by_id', {id: 'page-tray'})});
    await go(1);
    await I.invoke('tray|set_title', {rid, title: 'Hidden title'});
    await I.invoke('tray|set_visible', {rid, visible: false});
    const other = await I.invoke('menu|new', {items: [{kind: 'item', id: 'page-beta', text: 'Beta', enabled: false}]});
    await I.invoke('tray|set_menu', {rid, menu: other});
    report('/step', 1);
    await go(2);
    await I.invoke('tray|remove_by_id', {id: 'page-tray'});
    report('/step', 2);
)JS";

class PageTrayE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stage_stand_in_server(); }

  void SetUp() override {
    bus_.emplace();
    ASSERT_FALSE(bus_->bus().address().empty());
  }
  void TearDown() override { bus_.reset(); }

  TempDir dir_{"tovrane-page-tray"};
  std::optional<private_session_bus::ScopedSessionBus> bus_;
};

std::vector<json> bodies(const AppRun& app, const std::string& path) {
  std::vector<json> out;
  for (const auto& r : app.requests())
    if (r.value("path", "") == path) out.push_back(json::parse(r["body"].get<std::string>()));
  return out;
}

TEST_F(PageTrayE2e, APageIconShowsChangesAndGoesWhileTheProgramsOwnStays) {
  // The documentation item opens its address with the desktop's handler of https addresses:
  // one of the test's own logs it.
  const fs::path data_home = dir_.path() / "data";
  fs::create_directories(dir_.path() / "handler");
  url_handler::register_handler(data_home, dir_.path() / "handler", {"x-scheme-handler/https"});
  std::ofstream(dir_.path() / "handler/release").close();
  const fs::path opened = dir_.path() / "handler/opened.log";

  SniHost host(dir_.path());
  ASSERT_TRUE(wait_until([&] { return host.last("ready").has_value(); })) << host.log();
  AppRun app(json{{"pageScript", stepped_page(PAGE_TRAY)}}, {{"XDG_DATA_HOME", data_home.string()}});
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/made") == 1; })) << app.err() << app.out();
  const json made = bodies(app, "/made").front();
  EXPECT_EQ(made["id"], "page-tray");
  EXPECT_EQ(made["found"], made["rid"]);
  ASSERT_TRUE(wait_until([&] { return host.count("registered") == 2; })) << host.log();

  ASSERT_TRUE(host.run("select page-tray")) << host.log();
  ASSERT_TRUE(host.run("properties")) << host.log();
  auto properties = *host.last("properties");
  EXPECT_EQ(properties["id"], "page-tray");
  EXPECT_EQ(properties["title"], "Page title");
  EXPECT_EQ(properties["tooltip"], "Page tip");
  EXPECT_EQ(properties["status"], "Active");
  EXPECT_EQ(properties["itemIsMenu"], false);
  EXPECT_EQ(properties["iconSizes"], json::parse("[[2, 2]]"));
  ASSERT_TRUE(host.run("layout")) << host.log();
  const auto items = (*host.last("layout"))["items"];
  ASSERT_EQ(items.size(), 3u) << items;
  EXPECT_EQ(items[0]["label"], "Alpha");
  EXPECT_EQ(items[0]["toggleType"], "checkmark");
  EXPECT_EQ(items[0]["toggleState"], 1);
  EXPECT_EQ(items[1]["type"], "separator");
  EXPECT_EQ(items[2]["label"], "Docs");
  EXPECT_FALSE(items[2].contains("toggleType"));

  // A left click (Activate) reaches the page that made the icon.
  ASSERT_TRUE(host.run("activate")) << host.log();
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/tray-event") == 1; })) << app.err();
  EXPECT_EQ(bodies(app, "/tray-event").front(),
            json({{"id", "page-tray"}, {"kind", "Release"}, {"button", 1}}));
  // A menu choice reaches the program's menu handler.
  ASSERT_TRUE(host.run("click Docs")) << host.log();
  ASSERT_TRUE(wait_until([&] { return read_text(opened).find('\n') != std::string::npos; })) << app.err();
  EXPECT_EQ(read_text(opened), "https://tovrane.com/docs\n");

  std::ofstream(app.home() / "go-1") << "";
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/step") == 1; })) << app.err();
  ASSERT_TRUE(host.run("properties")) << host.log();
  properties = *host.last("properties");
  EXPECT_EQ(properties["status"], "Passive");
  EXPECT_EQ(properties["title"], "Hidden title");
  ASSERT_TRUE(host.run("layout")) << host.log();
  const auto replaced = (*host.last("layout"))["items"];
  ASSERT_EQ(replaced.size(), 1u) << replaced;
  EXPECT_EQ(replaced[0]["label"], "Beta");
  EXPECT_EQ(replaced[0]["enabled"], false);

  std::ofstream(app.home() / "go-2") << "";
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/step") == 2; })) << app.err();
  ASSERT_TRUE(wait_until([&] { return host.count("unregistered") == 1; })) << host.log();
  ASSERT_TRUE(host.run("items")) << host.log();
  const auto left = (*host.last("items"))["items"];
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_EQ(left[0]["id"], "main-tray");
  ASSERT_TRUE(host.run("select main-tray")) << host.log();
  ASSERT_TRUE(host.run("properties")) << host.log();
  EXPECT_EQ((*host.last("properties"))["status"], "Active");
  EXPECT_EQ((*host.last("properties"))["tooltip"], "Tovrane");
  EXPECT_EQ(app.requested("POST", "/failed"), 0u) << json(bodies(app, "/failed"));
}

// The XEmbed round.
const char* PAGE_XEMBED = R"JS(
    const image = await I.invoke('image|new', {width: 16, height: 16, rgba: Array(16 * 16 * 4).fill(250)});
    await go(0);
    const {rid} = await I.invoke('tray|new', {id: 'page-xembed', icon: image, tooltip: 'Page icon'});
    report('/step', 0);
    for (const [step, visible] of [[1, false], [2, true]]) {
      await go(step);
      await I.invoke('tray|set_visible', {rid, visible});
      report('/step', step);
    }
    await go(3);
    await I.invoke('tray|remove_by_id', {id: 'page-xembed'});
    report('/step', 3);
)JS";

TEST_F(PageTrayE2e, AnXEmbedIconIsEmbeddedHiddenShownClickedAndRemoved) {
  OwnDisplay display(dir_.path(), {"1280x1024x24"});
  ASSERT_FALSE(display.name().empty());
  Helper trayer(
      "/bin/sh",
      {"-c", "DISPLAY=" + display.name() +
                 " exec trayer --edge bottom --align right"
                 " --widthtype pixel --width 200 --heighttype pixel --height 40 --SetDockType false"},
      dir_.path() / "trayer.log");
  ASSERT_TRUE(
      wait_until([&] { return !display.sh_on("xdotool search --class trayer 2>/dev/null").empty(); }));
  AppRun app(json{{"pageScript", stepped_page(PAGE_XEMBED)}}, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(app.wait_for_err("[tray] icon shown by a XEmbed host")) << app.err() << trayer.log();
  // The program's icons: its small visible windows (the main window is large).
  const auto icons = [&] {
    std::set<std::string> out;
    std::istringstream in(
        sh(fmt::format("export DISPLAY={}; for w in $(xdotool search --onlyvisible --pid {} 2>/dev/null); do "
                       "echo $w $(xdotool getwindowgeometry --shell $w"
                       " | tr '\\n' ' '); done | awk '{{ split($5, w, \"=\"); split($6, h, \"=\"); if (w[2] "
                       "<= 64 && h[2] <= 64) print $1 }}'",
                       display.name(), app.pid())));
    for (std::string id; in >> id;) out.insert(id);
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return icons().size() == 1; })) << "the program's own icon";
  const auto own = icons();

  std::ofstream(app.home() / "go-0") << "";
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/step") == 1; })) << app.err();
  ASSERT_TRUE(wait_until([&] { return icons().size() == 2; })) << "embedded";
  std::string page_icon;
  for (const auto& id : icons())
    if (!own.contains(id)) page_icon = id;
  ASSERT_FALSE(page_icon.empty());
  // The tray may lie under the main window: brought to the front first.
  display.sh_on("xdotool search --class trayer windowraise %@");
  display.sh_on("xdotool mousemove --window " + page_icon + " 4 4 click 1");
  ASSERT_TRUE(wait_until([&] {
    const auto events = bodies(app, "/tray-event");
    return std::find(events.begin(), events.end(),
                     json({{"id", "page-xembed"}, {"kind", "Release"}, {"button", 1}})) != events.end();
  })) << json(bodies(app, "/tray-event"));

  std::ofstream(app.home() / "go-1") << "";
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/step") == 2; })) << app.err();
  EXPECT_TRUE(wait_until([&] { return icons() == own; })) << "hidden";
  std::ofstream(app.home() / "go-2") << "";
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/step") == 3; })) << app.err();
  EXPECT_TRUE(wait_until([&] { return icons().size() == 2; })) << "shown again";
  std::ofstream(app.home() / "go-3") << "";
  ASSERT_TRUE(wait_until([&] { return app.requested("POST", "/step") == 4; })) << app.err();
  EXPECT_TRUE(wait_until([&] { return icons() == own; })) << "removed; the program's own icon stays";
  EXPECT_EQ(app.requested("POST", "/failed"), 0u) << json(bodies(app, "/failed"));
}

}  // namespace
