// Page calls through __DESKTOP_INTERNALS__ in the real program: fixture pages served on
// loopback call a test-only command. The access check lets only the local web server's origin
// through, judged by the security origin of the document that made the call, never by the
// address its frame shows when the call arrives; events reach only documents of a granted
// origin. The second loopback origin (127.0.0.2, same port) plays a foreign site.
#include <gtest/gtest.h>

#include "page_calls_fixture.hpp"

namespace {

using namespace page_calls_test;

TEST(PageCalls, OnlyTheLocalServersOriginInGrantedWindowsReachesCommands) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  ProgramRun app({.args = {"--test-main-url=http://127.0.0.1:3415/main",
                           "--test-overlay-url=http://127.0.0.1:3415/overlay"},
                  .own_group = true});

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

  std::string mixed = std::string(70000, 'x') + "h\xc3\xa9\xe4\xb8\xad\x01";
  for (std::size_t k = 0; k < 9; ++k) mixed += std::string(k, 'a') + "\xf0\x9f\x98\x80";

  using namespace std::string_literals;
  const auto lone = [](const std::string& unit) -> json {
    return "invalid args `json` for command `save_pending_usage`: invalid value: string with a lone surrogate U+" +
           unit + ", expected a string";
  };
  // Long strings sent beside the argument text, each where it was.
  const json aside = {{"n", 3},
                      {"text", mixed + '\0'},
                      {"__proto__", std::string(70000, 'p')},
                      {"k\0"s, mixed},
                      {"nested", {{"text", mixed}}},
                      {"list", {mixed}},
                      {"late", std::string(70000, 'g')}};
  const json asked = {{"short", 1}};  // what the arguments' toJSON gave
  json many;
  for (int i = 0; i < 255; ++i)
    many["s" + std::to_string(i)] = std::string(66000, static_cast<char>('0' + i % 10));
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
                     {"main-long", true, {{"window", "main"}, {"origin", APP}, {"args", {{"text", mixed}}}}},
                     {"main-long-lone", false, lone("D83D")},
                     {"main-aside", true, {{"window", "main"}, {"origin", APP}, {"args", aside}}},
                     {"main-aside-reads", true, 1},
                     {"main-aside-many", true, {{"window", "main"}, {"origin", APP}, {"args", many}}},
                     {"main-aside-to-json", true, {{"window", "main"}, {"origin", APP}, {"args", asked}}},
                     {"main-aside-throws", false, "Error: no value"},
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
  ProgramRun app({.args = {std::string("--test-main-url=") + FOREIGN + "/foreign-main",
                           std::string("--test-overlay-url=") + APP + "/overlay-events"},
                  .own_group = true});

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
    ProgramRun app({.args = {"--test-main-url=" + url}, .own_group = true});
    auto got = fixture.report(name);
    ASSERT_TRUE(got) << name << "\n" << app.out() << app.err();
    EXPECT_EQ((*got)["ok"], false) << got->dump();
    EXPECT_EQ((*got)["value"], refusal("__test_echo")) << name;
  }
}

// What a page sends is bounded before any work is done on it, and no refusal shows more than a
// short prefix of it; what pages do send still works, off the main thread.
TEST(PageCalls, PagesAreBoundedBeforeAnyWorkIsDone) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  const TempDir dir_folder("tovrane-gui-bounds");
  const fs::path dir = dir_folder.path();
  ProgramRun app({.args = {"--test-main-url=" + std::string(APP) + "/bounds?dir=" + dir.string(),
                           "--test-overlay-url=" + std::string(APP) + "/bounds-overlay"},
                  .own_group = true});
  const std::string too_long_path = "invalid args: `path` is longer than 4095 bytes";
  const std::string too_large_image = "image larger than 8192 pixels a side or 4194304 pixels in all";
  expect_reports(
      fixture,
      {
          {"foreign-long-name", false, refusal(std::string(64, 'x') + "…")},
          {"app-long-name", false, refusal(std::string(64, 'y') + "…")},
          {"long-path-normalize", false, too_long_path},
          {"long-path-exists", false, too_long_path},
          {"long-path-read", false, too_long_path},
          {"long-path-join", false, "invalid args: `paths` is longer than 4095 bytes"},
          {"long-event-name", false,
           "invalid args: `event` may hold only letters, digits and - _ : /, at most 256 of them"},
          {"big-payload", false, "invalid args: an event's arguments may hold at most 16777216 bytes"},
          {"big-image", false, too_large_image},
          {"big-image-bytes", false, too_large_image},
          {"long-label", false, "invalid args: `label` is longer than 128 bytes"},
          {"write-file", true, nullptr},
          {"read-file", true,
           [] {
             json all = json::array();
             for (int i = 0; i < 256; ++i) all.push_back(i);
             return all;
           }()},
          {"read-dir", true,
           json::array(
               {{{"name", "bytes.bin"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}})},
          {"rgba", true, {1, 2, 3, 4, 5, 6, 7, 8}},
      });
  EXPECT_EQ(lines_with(app.out() + app.err(), std::string(65, 'x')), std::vector<std::string>())
      << "a log line shows more of the name than its prefix";

  // A payload too large for a message reaches the overlay's page whole.
  ASSERT_TRUE(fixture.report("overlay-bounds-ready")) << app.out() << app.err();
  fixture.set_flag("emit");
  expect_reports(fixture, {{"emit-large", true, nullptr}, {"overlay-large-event", true, 100000}});

  // The main window's call with a large argument is still being read when the overlay's call,
  // made after it, is answered: each window's calls keep their own order.
  fixture.set_flag("order");
  const auto overlay = fixture.report("order-overlay", 120s);
  const auto big = fixture.report("order-big", 120s);
  ASSERT_TRUE(overlay && big) << app.out() << app.err();
  EXPECT_EQ((*big)["ok"], true) << big->dump();
  EXPECT_LT((*overlay)["seq"], (*big)["seq"]) << overlay->dump() << big->dump();
  fs::remove_all(dir);
}

// Whole-file reads wait their turn on one queue of the shell's: many at once make the queue
// longer, never more threads. Its threads are counted by their name: a loaded machine may start
// others meanwhile (reads that stall step aside, and the queue starts threads in their place up
// to its bound).
TEST(PageCalls, ManyFileReadsAtOnceStartNoThreadEach) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  const TempDir dir_folder("tovrane-gui-reads");
  const fs::path dir = dir_folder.path();
  const fs::path file = dir / "one-mib.bin";
  std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'r');
  ProgramRun app(
      {.args = {"--test-main-url=" + std::string(APP) + "/reads?file=" + file.string()}, .own_group = true});
  ASSERT_TRUE(fixture.report("reads-ready")) << app.out() << app.err();
  const fs::path tasks = fs::path("/proc") / std::to_string(app.pid()) / "task";
  const auto queue_threads = [&] {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator(tasks, error))
      if (read_text(task.path() / "comm") == "shell-heavy\n") ++count;
    return count;
  };
  std::size_t most = queue_threads();
  fixture.set_flag("read");
  std::optional<json> reads;
  // 32 MiB of answers as JSON arrays take the page a while on a busy machine: the bound only
  // guards against a hang.
  const auto end = std::chrono::steady_clock::now() + 300s;
  while (!(reads = fixture.report("reads", 0s))) {
    ASSERT_TRUE(app.running() && std::chrono::steady_clock::now() < end) << app.err();
    most = std::max(most, queue_threads());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ((*reads)["value"], json(std::vector<int>(32, 1 << 20))) << reads->dump().substr(0, 200);
  // Its three threads, and at most four of reads that stepped aside.
  EXPECT_LE(most, 3u + 4u);
  fs::remove_all(dir);
}

}  // namespace
