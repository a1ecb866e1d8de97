// What pages send is bounded before the desktop sees it, in the real program with fixture pages
// of the local web server's origin: texts handed on to GTK, X and the notification server, whole
// calls, refusals that name page input, images, and the heavy queue shared between windows.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <random>

#include "page_calls_fixture.hpp"
#include "shell/page_limits.hpp"

namespace {

using namespace page_calls_test;

// The peak resident memory of process `pid` so far, in KiB ("VmHWM" of its status).
long peak_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Writes a PNG of `width` × `height` pixels, grey (`channels` 1) or RGB (3), whose rows `row`
// fills, at zlib level `level`.
void write_png(const fs::path& path, int width, int height, int channels, int level,
               const std::function<void(std::vector<unsigned char>&)>& row) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> bytes(std::size_t(width) * channels);
  for (int y = 0; y < height; ++y) {
    row(bytes);
    png_write_row(png, bytes.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// A 2048 × 2048 PNG of noise whose last data chunk fails its checksum: decoding it does nearly
// all the work of a large image and then fails, so it keeps no image behind.
void write_failing_png(const fs::path& path) {
  std::mt19937 random(7);
  write_png(path, 2048, 2048, 3, 1, [&](std::vector<unsigned char>& row) {
    for (auto& b : row) b = static_cast<unsigned char>(random());
  });
  std::string bytes = read_text(path);
  const auto chunk = bytes.rfind("IDAT");
  ASSERT_NE(chunk, std::string::npos);
  const auto length = (std::uint32_t(std::uint8_t(bytes[chunk - 4])) << 24) |
                      (std::uint32_t(std::uint8_t(bytes[chunk - 3])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[chunk - 2])) << 8) | std::uint8_t(bytes[chunk - 1]);
  bytes[chunk + 4 + length] ^= 0x5a;
  std::ofstream(path, std::ios::binary) << bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string le16(unsigned v) {
  return {char(v & 0xff), char(v >> 8)};
}
std::string le32(unsigned v) {
  return le16(v & 0xffff) + le16(v >> 16);
}

// A GIF and a BMP whose headers say `side` × `side` pixels; the GIF's one pixel of data follows.
std::string gif(unsigned side) {
  return "GIF89a" + le16(side) + le16(side) + std::string("\x80\x00\x00\xff\xff\xff\x00\x00\x00,", 10) +
         le16(0) + le16(0) + le16(side) + le16(side) + std::string("\x00\x02\x02\x44\x01\x00;", 8);
}
std::string bmp(unsigned side) {
  const std::size_t row = (side * 3 + 3) / 4 * 4;
  const std::string pixels = side <= 1 ? std::string(row, '\x40') : std::string();
  return "BM" + le32(unsigned(54 + row * side)) + le32(0) + le32(54) + le32(40) + le32(side) + le32(side) +
         le16(1) + le16(24) + le32(0) + le32(0) + le32(2835) + le32(2835) + le32(0) + le32(0) + pixels;
}

std::string too_long(const char* key, std::size_t limit) {
  return shell::text_too_long(key, limit);
}

// A title, a URL or a menu text of many megabytes ended the program (an X error) or held it;
// a whole call of any size was taken. Each is now refused with its limit, and the program goes on.
TEST(PageBounds, TextsHandedOnAndWholeCallsAreBounded) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  ProgramRun app({.args = {"--test-main-url=" + std::string(APP) + "/limits"}, .own_group = true});
  const std::string whole = " the arguments hold more than 83886080 bytes";
  expect_reports(fixture,
                 {
                     {"title-20mib", false, too_long("title", 1024)},
                     {"url-8mib", false, too_long("url", 32768)},
                     {"menu-text", false, "invalid menu: the `text` of item 0 is longer than 1024 bytes"},
                     {"tray-title", false, too_long("title", 1024)},
                     {"tray-tooltip", false, too_long("tooltip", 16384)},
                     {"notification-title", false, too_long("title", 1024)},
                     {"notification-body", false, too_long("body", 16384)},
                     {"dialog-message", false, too_long("message", 16384)},
                     {"open-url", false, too_long("url", 32768)},
                     {"whole-operation", false, "invalid args for command `window|title`:" + whole},
                     {"whole-command", false, "invalid args for command `get_host_os`:" + whole},
                 });
  const auto still = fixture.report("still-there");
  ASSERT_TRUE(still) << app.out() << app.err();
  EXPECT_EQ((*still)["ok"], true) << still->dump();
  EXPECT_TRUE(app.running());
}

// Refusals that name what a page sent show only its first bytes, however long it was; so do the
// program's log lines.
TEST(PageBounds, RefusalsShowOnlyAPrefixOfPageInput) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  ProgramRun app({.args = {"--test-main-url=" + std::string(APP) + "/echoes"}, .own_group = true});
  const std::string l(1000, 'q');
  const std::string big = shell::shown(std::string(100, 'q'));  // as any text of over 64 q's shows
  // Page input too long for its argument is refused by its length alone.
  const std::string shortcut = too_long("shortcut", shell::MAX_ID_BYTES);
  struct Echo {
    const char* name;
    std::string refusal;  // empty: any refusal (a system's message)
  };
  const std::vector<Echo> cases = {
      {"shell-open", "address not allowed: " + shell::shown("ftp://" + l)},
      {"shell-open-big", too_long("path", 32768)},
      {"open-url", "failed to open " + big + ": not an address"},
      {"open-url-big", too_long("url", 32768)},
      {"reveal", "failed to reveal " + shell::shown("/nonexistent/" + l) + ": no such file or folder"},
      {"reveal-big", too_long("path", 4095)},
      {"shortcut-big", shortcut},
      {"shortcut-key",
       "invalid shortcut " + shell::shown("Ctrl+" + std::string(90, 'q')) + ": unknown key " + big},
      {"shortcut-unregister", shortcut},
      {"shortcut-registered", shortcut},
      {"folder-big", too_long("directory", shell::MAX_ID_BYTES)},
      {"fs-relative", "forbidden path: " + shell::shown("relative/" + l)},
      {"fs-missing", ""},
      {"action-type", "action type " + big + " is not registered"},
      {"notification-event", too_long("event", shell::MAX_ID_BYTES)},
      {"menu-duplicate", "invalid menu: duplicate item id \"" + big + "\""},
      {"tray-again", "a tray icon with id \"" + big + "\" already exists"},
      {"restore-big", too_long("label", shell::MAX_LABEL_BYTES)},
      {"emit-to-big", too_long("label", shell::MAX_LABEL_BYTES)},
  };
  for (const auto& c : cases) {
    const auto got = fixture.report(c.name, 60s);
    ASSERT_TRUE(got) << c.name << "\n" << app.out() << app.err();
    EXPECT_EQ((*got)["ok"], false) << c.name << ": " << got->dump().substr(0, 300);
    ASSERT_TRUE((*got)["value"].is_string()) << c.name;
    const std::string refusal = (*got)["value"];
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal, c.refusal) << c.name;
    }
    EXPECT_EQ(refusal.find(std::string(65, 'q')), std::string::npos)
        << c.name << ": " << refusal.substr(0, 300);
  }
  EXPECT_EQ(lines_with(app.out() + app.err(), std::string(65, 'q')), std::vector<std::string>())
      << "a log line shows more of page input than its prefix";
}

// An image larger than the limit is refused by its header before any pixel is decoded (the
// program's memory does not grow by the image); a drawing format is not decoded at all; the
// formats taken still decode.
TEST(PageBounds, ImagesAreJudgedByTheirHeaderAndFormat) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  const TempDir dir("tovrane-gui-decode");
  write_png(dir.path() / "huge.png", 16000, 16000, 1, 9, [](std::vector<unsigned char>&) {});
  write_bytes(dir.path() / "huge.gif", gif(16000));
  write_bytes(dir.path() / "huge.bmp", bmp(16000));
  write_bytes(dir.path() / "small.gif", gif(1));
  write_bytes(dir.path() / "small.bmp", bmp(1));
  ProgramRun app({.args = {"--test-main-url=" + std::string(APP) + "/decode?dir=" + dir.path().string()},
                  .own_group = true});
  ASSERT_TRUE(fixture.report("decode-ready")) << app.out() << app.err();
  const long before = peak_kib(app.pid());
  fixture.set_flag("decode");
  const std::string too_large = "image larger than 8192 pixels a side or 4194304 pixels in all";
  expect_reports(
      fixture,
      {{"huge.png", false, too_large}, {"huge.gif", false, too_large}, {"huge.bmp", false, too_large}});
  ASSERT_TRUE(fixture.report("huge-done"));
  const long after = peak_kib(app.pid());
  // Decoding one of them would take 16000 × 16000 pixels: 256 MB and more.
  EXPECT_LT(after - before, 128 * 1024)
      << "peak resident memory grew from " << before << " to " << after << " KiB";
  expect_reports(fixture, {
                              {"svg", false, "Failed to decode image: not a PNG, JPEG, GIF or BMP file"},
                              {"image/png", true, {{"width", 3}, {"height", 2}}},
                              {"image/jpeg", true, {{"width", 3}, {"height", 2}}},
                              {"small.gif", true, {{"width", 1}, {"height", 1}}},
                              {"small.bmp", true, {{"width", 1}, {"height", 1}}},
                          });
}

// A child window that keeps hundreds of decodes in flight is refused past its share; the main
// window's reads go on meanwhile.
TEST(PageBounds, OneWindowDoesNotStarveTheOthersOnTheHeavyQueue) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  const TempDir dir("tovrane-gui-flood");
  write_failing_png(dir.path() / "noise.png");
  write_bytes(dir.path() / "small.bin", std::string(1024, 's'));
  ProgramRun app({.args = {"--test-main-url=" + std::string(APP) +
                           "/flood?image=" + (dir.path() / "noise.png").string() +
                           "&file=" + (dir.path() / "small.bin").string()},
                  .own_group = true});
  // Hundreds of decodes take a while on a busy machine: the bounds only guard against a hang.
  const auto reads = fixture.report("main-reads", 300s);
  ASSERT_TRUE(reads) << app.out() << app.err();
  EXPECT_EQ((*reads)["value"], json(std::vector<int>(8, 1024))) << reads->dump();
  const auto child = fixture.report("child-flood", 300s);
  ASSERT_TRUE(child) << app.out() << app.err();
  const json counts = (*child)["value"];
  EXPECT_GT(counts.value("failed to decode", 0), 0) << counts.dump();
  EXPECT_GT(counts.value("too many calls of this window are waiting; try again later", 0), 0)
      << counts.dump();
  EXPECT_EQ(counts.size(), 2u) << counts.dump();
}

// A heavy call that runs past its deadline is answered with the deadline's refusal, and its
// decode stops.
TEST(PageBounds, AHeavyCallPastItsDeadlineIsAnswered) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  const TempDir dir("tovrane-gui-deadline");
  write_failing_png(dir.path() / "noise.png");
  // Reading and decoding a 2048 × 2048 image takes more than a millisecond on any machine.
  ProgramRun app({.args = {"--test-main-url=" + std::string(APP) +
                           "/deadline?image=" + (dir.path() / "noise.png").string()},
                  .env = {{"TOVRANE_TEST_TIMERS", "heavy_task_deadline=1"}},
                  .own_group = true});
  expect_reports(fixture, {{"deadline", false, "the call did not finish within 1 ms"}});
  // The decode that was given up stops instead of running to its end.
  EXPECT_TRUE(app.wait_for_err("an image decode was given up")) << app.err();
}

}  // namespace
