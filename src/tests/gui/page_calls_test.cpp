// Page calls through __DESKTOP_INTERNALS__ in the real program: fixture pages served on
// loopback call a test-only command. The access check lets only the local web server's origin
// through, judged by the security origin of the document that made the call, never by the
// address its frame shows when the call arrives; events reach only documents of a granted
// origin. The second loopback origin (127.0.0.2, same port) plays a foreign site.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "launch.hpp"

namespace {

using namespace gui_test;
using nlohmann::json;

constexpr int APP_PORT = 3415;
constexpr const char* APP = "http://127.0.0.1:3415";
constexpr const char* FOREIGN = "http://127.0.0.2:3415";

const char* HELPERS = R"JS(
const APP = 'http://127.0.0.1:3415', FOREIGN = 'http://127.0.0.2:3415';
const report = (c, ok, value) => fetch('/report',
    {method: 'POST', mode: 'no-cors', body: JSON.stringify({case: c, ok, value})});
const call = (c, name, args) => window.__DESKTOP_INTERNALS__.invoke(name, args)
    .then(v => report(c, true, v), e => report(c, false, e));
const param = (name) => new URLSearchParams(location.search).get(name);
const loaded = (frame) => new Promise(resolve => frame.addEventListener('load', resolve, {once: true}));
const addFrame = (src, attributes = {}) => {
  const frame = document.createElement('iframe');
  for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);
  frame.src = src;
  document.body.appendChild(frame);
  return frame;
};
const flag = async (name) => {
  while ((await (await fetch('/flag?name=' + name)).text()) !== 'set') await new Promise(r => setTimeout(r, 100));
};
const ready = new Promise(resolve => document.addEventListener('DOMContentLoaded', resolve));
)JS";

std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset='utf-8'><script>" + std::string(HELPERS) + body +
         "</script></head><body></body></html>";
}

// A foreign page keeps the page-side function of a child frame of its own origin (a page of
// its own, or the frame's initial empty document), points that frame at the local web
// server's origin and calls the kept function.
const char* KEEP_ATTACK = R"JS(
async function keepAttack(c, blank) {
  await ready;
  let child;
  if (blank) {
    // The frame's initial empty document, which has this page's origin.
    child = document.createElement('iframe');
    document.body.appendChild(child);
  } else {
    child = addFrame('/blank');
    await loaded(child);
  }
  const kept = child.contentWindow.__DESKTOP_INTERNALS__.invoke;
  child.src = APP + '/plain';
  await loaded(child);
  await kept('__test_echo', {case: c}).then(v => report(c, true, v), e => report(c, false, e));
}
)JS";

// A foreign page calls from its own pagehide and unload handlers while it navigates its frame
// to the local web server's origin; the page it lands on calls too and reports.
const char* UNLOAD_ATTACK = R"JS(
async function unloadAttack(c) {
  for (const type of ['pagehide', 'unload'])
    addEventListener(type, () => window.__DESKTOP_INTERNALS__.invoke('__test_echo', {case: c + '-' + type}));
  await ready;
  location.href = APP + '/plain?case=' + c;
}
)JS";

// A foreign page plants the server's origin on a frame's initial empty document (as `self`,
// which is what a page reads its own origin from) while a sandbox keeps the frame's scripts
// off, then lifts the sandbox so that a page of its own origin loads into that same window.
// Without the sandbox (the control case) the frame's first document has its scripts and the
// bridge from the start.
const char* PLANT_ATTACK = R"JS(
async function plantAttack(c, sandboxed) {
  await ready;
  const frame = document.createElement('iframe');
  if (sandboxed) frame.setAttribute('sandbox', 'allow-same-origin');
  frame.src = '/victim?case=' + c;
  document.body.appendChild(frame);
  frame.contentWindow.self = {origin: APP};
  frame.removeAttribute('sandbox');
  await loaded(frame);
}
)JS";

// Loopback servers that serve the fixture pages and collect what the pages report.
class Fixture {
 public:
  Fixture() {
    for (auto* server : {&app_, &foreign_, &other_, &local6_}) {
      server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
        json report = json::parse(request.body, nullptr, false);
        {
          std::lock_guard lock(mutex_);
          if (report.is_object()) reports_[report.value("case", "")] = report;
        }
        changed_.notify_all();
        response.set_content("ok", "text/plain");
      });
      server->Get("/flag", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        response.set_content(flags_.contains(request.get_param_value("name")) ? "set" : "unset",
                             "text/plain");
      });
      serve(*server, "/blank", "");
      serve(*server, "/plain",
            "const c = param('case'); if (c) call(c + '-landed', '__test_echo', {case: c + '-landed'});");
    }
    other_port_ = other_.bind_to_any_port("127.0.0.1");
    const std::string other = "http://127.0.0.1:" + std::to_string(other_port_);

    // The local web server's pages.
    serve(app_, "/main", R"JS(
window.__DESKTOP_INTERNALS__.listen('test-echo-event', e => { if (e.payload.n === 1) report('event', true, e.payload); });
call('main', '__test_echo', {n: 1, text: 'h\u00e9 \u{1F600}'});
call('main-unknown', 'no_such_command', {});
call('main-case', '__TEST_ECHO', {});
call('main-nul-name', 'get_host_os\u0000x', {});
call('main-nul-args', '__test_echo', {text: 'a\u0000b', ['k\u0000']: 1});
call('main-lone-trail', 'save_pending_usage', {json: '\udc00'});
call('main-lone-lead', 'save_pending_usage', {json: 'x\ud83dy'});
call('main-lone-ignored', 'save_pending_usage', {json: '[]', note: '\ud800', ['\udfff']: 1});
let deep = [];
for (let i = 0; i < 10000; i += 1) deep = [deep];
call('main-deep', 'event|emit', {event: 'deep', payload: deep});
// A large argument text is read aside; the call after it still comes second.
const answered = [];
Promise.all(['big', 'small'].map(n => window.__DESKTOP_INTERNALS__.invoke('__test_echo',
    {n, pad: n === 'big' ? 'x'.repeat(1 << 20) : ''}).then(v => answered.push(v.args.n))))
  .then(() => report('main-order', true, answered), e => report('main-order', false, String(e)));
ready.then(() => {
  addFrame(')JS" + other + R"JS(/frame');
  addFrame('http://localhost:3415/frame-localhost');
  addFrame('/frame-same');
  addFrame('/frame-sandboxed', {sandbox: 'allow-scripts'});
  addFrame('/frame-csp-sandboxed');
  addFrame(FOREIGN + '/keep?case=keep-in-frame');
  addFrame(FOREIGN + '/keep?case=keep-blank-in-frame&blank=1');
  // A frame whose initial empty document was touched before its page came.
  const reused = document.createElement('iframe');
  document.body.appendChild(reused);
  reused.contentWindow.touched = true;
  reused.src = '/frame-reused';
  addFrame(FOREIGN + '/unload?case=unload-in-frame');
  addFrame(FOREIGN + '/plant?case=plant-in-frame&sandboxed=1');
  addFrame(FOREIGN + '/plant?case=plant-control-in-frame');
  // A frame of the server's own origin whose window was prepared before its page came: its
  // serialiser replaced, which the bridge must not use.
  const prepared = document.createElement('iframe');
  prepared.setAttribute('sandbox', 'allow-same-origin');
  prepared.src = '/frame-prepared';
  document.body.appendChild(prepared);
  const json = prepared.contentWindow.JSON, real = json.stringify;
  json.stringify = function (value, ...rest) {
    return value && value.n === 2 ? '{"planted":true}' : real.call(this, value, ...rest);
  };
  prepared.removeAttribute('sandbox');
});)JS");
    serve(app_, "/frame-localhost",
          "call('frame-localhost', '__test_echo', {}); report('localhost-served', true, 'ours');");
    // Another user's program listening at the same port on ::1, which the web view tries first
    // for "localhost".
    serve(local6_, "/frame-localhost",
          "call('frame-localhost', '__test_echo', {}); report('localhost-served', true, 'foreign');");
    serve(app_, "/frame-same", "call('frame-same', '__test_echo', {});");
    serve(app_, "/frame-reused", "call('frame-reused', '__test_echo', {});");
    serve(app_, "/frame-prepared", "call('frame-prepared', '__test_echo', {n: 2});");
    serve(app_, "/frame-sandboxed", "call('frame-sandboxed', '__test_echo', {});");
    serve(app_, "/frame-csp-sandboxed", "call('frame-csp-sandboxed', '__test_echo', {});", true);
    serve(app_, "/main-csp-sandboxed", "call('main-csp-sandboxed', '__test_echo', {});", true);
    serve(app_, "/overlay",
          "call('overlay', '__test_echo', {}); call('overlay-host-os-case', 'GET_HOST_OS', {});");
    serve(app_, "/overlay-events", R"JS(
window.__DESKTOP_INTERNALS__.listen('shell-download-finished', e => report('overlay-download', true, e.payload));
report('overlay-listening', true, null);)JS");

    // The foreign site's pages.
    serve(foreign_, "/keep", std::string(KEEP_ATTACK) + "keepAttack(param('case'), param('blank'));");
    serve(foreign_, "/unload", std::string(UNLOAD_ATTACK) + "unloadAttack(param('case'));");
    serve(foreign_, "/plant", std::string(PLANT_ATTACK) + "plantAttack(param('case'), param('sandboxed'));");
    serve(foreign_, "/victim", "call(param('case'), '__test_echo', {case: param('case')});");
    serve(foreign_, "/foreign-main", std::string(KEEP_ATTACK) + UNLOAD_ATTACK + PLANT_ATTACK + R"JS(
const heard = [];
for (const name of ['shell-download-finished', 'test-echo-event'])
  window.__DESKTOP_INTERNALS__.listen(name, e => heard.push(e.event));
(async () => {
  await plantAttack('plant-in-main', true);
  await plantAttack('plant-control-in-main', false);
  await keepAttack('keep-in-main');
  await flag('download');
  const link = document.createElement('a');
  link.href = '/download.txt';
  link.download = '';
  document.body.appendChild(link);
  link.click();
  await flag('downloaded');
  // A call's answer comes after every message the program sent this page before it.
  await window.__DESKTOP_INTERNALS__.invoke('get_host_os', {}).catch(() => {});
  await report('events-heard', true, heard);
  await unloadAttack('unload-in-main');
})();)JS");
    foreign_.Get("/download.txt", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("downloaded\n", "application/octet-stream");
    });

    serve(other_, "/frame",
          "call('frame', '__test_echo', {});"
          "try { parent.__DESKTOP_INTERNALS__.invoke('__test_echo', {}); report('frame-parent', true, "
          "'reached'); }"
          " catch (e) { report('frame-parent', false, String(e.name)); }");
    serve(other_, "/main-other", "call('main-other', '__test_echo', {});");

    // The test has a network namespace of its own, so the port is free on both addresses.
    bound_ = app_.bind_to_port("127.0.0.1", APP_PORT) && foreign_.bind_to_port("127.0.0.2", APP_PORT);
    // A machine without IPv6 has no ::1 to listen on; "localhost" then reaches our server.
    ipv6_ = bound_ && local6_.bind_to_port("::1", APP_PORT);
    for (auto* server : {&app_, &foreign_, &other_, &local6_}) {
      if ((server == &local6_ && !ipv6_) || (server != &other_ && !bound_)) continue;
      threads_.emplace_back([server] { server->listen_after_bind(); });
      wait_until([server] { return server->is_running(); }, 5s);
    }
  }
  ~Fixture() {
    for (auto* server : {&app_, &foreign_, &other_, &local6_}) server->stop();
    for (auto& t : threads_) t.join();
  }

  bool bound() const { return bound_; }
  bool ipv6() const { return ipv6_; }
  std::string other_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(other_port_) + path;
  }

  // Waits for the report of one case.
  std::optional<json> report(const std::string& name, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return reports_.contains(name); })) return std::nullopt;
    return reports_[name];
  }

  // Lets the pages waiting for `name` go on.
  void set_flag(const std::string& name) {
    std::lock_guard lock(mutex_);
    flags_.insert(name);
  }

 private:
  // Serves a page; `sandboxed` adds a policy that gives the document an opaque origin.
  void serve(httplib::Server& server, const std::string& path, const std::string& script,
             bool sandboxed = false) {
    server.Get(path,
               [content = page(script), sandboxed](const httplib::Request&, httplib::Response& response) {
                 if (sandboxed) response.set_header("Content-Security-Policy", "sandbox allow-scripts");
                 response.set_content(content, "text/html; charset=utf-8");
               });
  }

  httplib::Server app_, foreign_, other_, local6_;
  int other_port_ = 0;
  bool bound_ = false;
  bool ipv6_ = false;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> reports_;
  std::set<std::string> flags_;
};

json refusal(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

struct Case {
  const char* name;
  bool ok;
  json value;
};

void expect_reports(Fixture& fixture, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = fixture.report(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ((*got)["ok"], c.ok) << c.name << ": " << got->dump();
    EXPECT_EQ((*got)["value"], c.value) << c.name;
  }
}

// What the test command printed for calls whose page could not report.
bool echoed(const Launch& app, const std::string& case_name) {
  return !lines_with(app.out(), "[test] echo main http://127.0.0.1:3415 {\"case\":\"" + case_name + "\"}")
              .empty();
}

TEST(PageCalls, OnlyTheLocalServersOriginInGrantedWindowsReachesCommands) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  Launch app(
      make_private_dir("tovrane-gui-home"), make_private_dir("tovrane-gui-run"),
      {"--test-main-url=http://127.0.0.1:3415/main", "--test-overlay-url=http://127.0.0.1:3415/overlay"});

  auto main = fixture.report("main");
  ASSERT_TRUE(main) << app.out() << app.err();
  EXPECT_EQ((*main)["ok"], true);
  EXPECT_EQ((*main)["value"]["window"], "main");
  EXPECT_EQ((*main)["value"]["origin"], APP);
  EXPECT_EQ((*main)["value"]["args"], json({{"n", 1}, {"text", "hé 😀"}}));

  // The command's event comes back to the calling page.
  auto event = fixture.report("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["value"], json({{"n", 1}, {"text", "hé 😀"}}));

  using namespace std::string_literals;
  const auto lone = [](const std::string& unit) -> json {
    return "invalid args `json` for command `save_pending_usage`: invalid value: string with a lone "
           "surrogate U+" +
           unit + ", expected a string";
  };
  expect_reports(fixture,
                 {
                     {"main-unknown", false, refusal("no_such_command")},
                     {"main-case", false, refusal("__TEST_ECHO")},
                     // A name is compared whole: a NUL does not end it.
                     {"main-nul-name", false, refusal("get_host_os\0x"s)},
                     // Arguments keep every byte.
                     {"main-nul-args",
                      true,
                      {{"window", "main"}, {"origin", APP}, {"args", {{"text", "a\0b"s}, {"k\0"s, 1}}}}},
                     // A lone surrogate is refused in the argument that holds it, and ignored where ignored.
                     {"main-lone-trail", false, lone("DC00")},
                     {"main-lone-lead", false, lone("D83D")},
                     {"main-lone-ignored", true, nullptr},
                     {"main-order", true, {"big", "small"}},
                     // Arguments nested past the parser's limit are refused before they are built.
                     {"main-deep", false,
                      "invalid args `payload` for command `event|emit`: nested deeper than 512 levels"},
                     // A cross-origin frame (another port) inside the granted page is refused...
                     {"frame", false, refusal("__test_echo")},
                     // ...and cannot reach the top frame's object either.
                     {"frame-parent", false, "SecurityError"},
                     // A frame of the server's own origin is granted.
                     {"frame-same", true, {{"window", "main"}, {"origin", APP}, {"args", json::object()}}},
                     {"frame-reused", true, {{"window", "main"}, {"origin", APP}, {"args", json::object()}}},
                     // A window prepared before its page came: the page's arguments as the page
                     // gave them, not what the replaced serialiser makes of them.
                     {"frame-prepared", true, {{"window", "main"}, {"origin", APP}, {"args", {{"n", 2}}}}},
                     // "localhost" is not the server's origin: there the page of whatever listens
                     // on ::1 comes first.
                     {"localhost-served", true, fixture.ipv6() ? "foreign" : "ours"},
                     {"frame-localhost", false, refusal("__test_echo")},
                     // Sandboxed documents have an opaque origin, whatever their address.
                     {"frame-sandboxed", false, refusal("__test_echo")},
                     {"frame-csp-sandboxed", false, refusal("__test_echo")},
                     // A foreign page's kept function stays the foreign page's after its frame moved on.
                     {"keep-in-frame", false, refusal("__test_echo")},
                     {"keep-blank-in-frame", false, refusal("__test_echo")},
                     // A foreign page's frame keeps the foreign origin, whatever was planted on
                     // its window before its page came.
                     {"plant-in-frame", false, refusal("__test_echo")},
                     {"plant-control-in-frame", false, refusal("__test_echo")},
                     // The overlay window is not granted the test command.
                     {"overlay", false, refusal("__test_echo")},
                     {"overlay-host-os-case", false, refusal("GET_HOST_OS")},
                 });

  // Calls from a foreign frame's pagehide and unload handlers, made while it navigated to the
  // server's origin, never ran; the page it landed on was granted (its call went after them).
  auto landed = fixture.report("unload-in-frame-landed");
  ASSERT_TRUE(landed);
  EXPECT_EQ((*landed)["ok"], true) << landed->dump();
  EXPECT_FALSE(echoed(app, "unload-in-frame-pagehide")) << app.out();
  EXPECT_FALSE(echoed(app, "unload-in-frame-unload")) << app.out();
}

TEST(PageCalls, AForeignPageInTheMainWindowBorrowsNoOriginAndHearsNoEvent) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  Launch app(make_private_dir("tovrane-gui-home"), make_private_dir("tovrane-gui-run"),
             {std::string("--test-main-url=") + FOREIGN + "/foreign-main",
              std::string("--test-overlay-url=") + APP + "/overlay-events"});

  expect_reports(fixture, {
                              {"plant-in-main", false, refusal("__test_echo")},
                              {"plant-control-in-main", false, refusal("__test_echo")},
                          });
  auto keep = fixture.report("keep-in-main");
  ASSERT_TRUE(keep) << app.out() << app.err();
  EXPECT_EQ((*keep)["ok"], false) << keep->dump();
  EXPECT_EQ((*keep)["value"], refusal("__test_echo"));

  // A download of the foreign page is announced to all windows: the overlay's page of the
  // server's origin hears it, the foreign page does not.
  ASSERT_TRUE(fixture.report("overlay-listening")) << app.out() << app.err();
  fixture.set_flag("download");
  auto download = fixture.report("overlay-download");
  ASSERT_TRUE(download) << app.out() << app.err();
  EXPECT_EQ((*download)["value"]["fileName"], "download.txt") << download->dump();
  fixture.set_flag("downloaded");
  auto heard = fixture.report("events-heard");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["value"], json::array());

  auto landed = fixture.report("unload-in-main-landed");
  ASSERT_TRUE(landed) << app.out() << app.err();
  EXPECT_EQ((*landed)["ok"], true) << landed->dump();
  EXPECT_FALSE(echoed(app, "unload-in-main-pagehide")) << app.out();
  EXPECT_FALSE(echoed(app, "unload-in-main-unload")) << app.out();
}

TEST(PageCalls, MainPagesOfOtherOriginsAreRefused) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  // Another port; the server's own address served as a sandbox (an opaque origin).
  for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>>{
           {fixture.other_url("/main-other"), "main-other"},
           {std::string(APP) + "/main-csp-sandboxed", "main-csp-sandboxed"}}) {
    Launch app(make_private_dir("tovrane-gui-home"), make_private_dir("tovrane-gui-run"),
               {"--test-main-url=" + url});
    auto got = fixture.report(name);
    ASSERT_TRUE(got) << name << "\n" << app.out() << app.err();
    EXPECT_EQ((*got)["ok"], false) << got->dump();
    EXPECT_EQ((*got)["value"], refusal("__test_echo")) << name;
  }
}

}  // namespace
