// Screen capture on an Xvfb display of the test's own, with solid-colour windows made by the
// test: what is captured, its size and its pixels.

#include <png.h>

#include <gtest/gtest.h>

#include "../commands/driver_support.hpp"
#include "private_display.hpp"
#include "screen_capture/capture.hpp"
#include "support/scoped_env.hpp"

namespace {

constexpr int WIDTH = 800;
constexpr int HEIGHT = 600;
constexpr std::uint32_t RED = 0xff0000;
constexpr std::uint32_t BLUE = 0x0000ff;

// A default one, 0 by 0 with no pixels, stands for a capture that failed, so the size checks of
// the tests fail on it.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<std::uint8_t, 3> centre() const {
    // Rows follow each other without padding at four bytes a pixel: for 300 by 200 the index is
    // (100 * 300 + 150) * 4 = 120600.
    const std::size_t i = ((height / 2) * width + width / 2) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

Decoded decode(const std::vector<std::uint8_t>& png) {
  png_image image{};
  // The simplified libpng API wants the struct zeroed and its version set before the first read
  // call.
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return out;
  }
  // The format must be set before PNG_IMAGE_SIZE is used, because the size depends on it: 800 by
  // 600 in RGBA needs 1920000 bytes. libpng converts the pixels to this format whatever the file
  // holds.
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, which centre() counts on.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) << image.message;
  return out;
}

class ScreenCapture : public ::testing::Test {
 protected:
  // One X server serves the whole suite, so windows must be gone when their test ends: the test
  // without any window would otherwise capture a leftover.
  static void SetUpTestSuite() { display_ = new perm_test::PrivateDisplay(WIDTH, HEIGHT); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  // The capture call takes no display argument; DISPLAY is what leads it to the private one.
  void SetUp() override { env_.set("DISPLAY", display_->name()); }

  Decoded capture() {
    auto png = screen_capture::capture_screen_impl();
    EXPECT_TRUE(png) << png.error();
    return png ? decode(*png) : Decoded{};
  }

  static perm_test::PrivateDisplay* display_;
  test_support::ScopedEnv env_;
};
perm_test::PrivateDisplay* ScreenCapture::display_ = nullptr;

using Colour = std::array<std::uint8_t, 3>;

TEST_F(ScreenCapture, TheFocusedWindowIsCaptured) {
  perm_test::WindowFixture windows(display_->name());
  const auto red = windows.add(50, 60, 300, 200, RED);
  windows.add(400, 300, 350, 250, BLUE);
  // Blue was added last and would win without focus, so a red picture shows that focus decides
  // before stacking order.
  windows.focus(red);
  const Decoded shot = capture();
  EXPECT_EQ(shot.width, 300u);
  EXPECT_EQ(shot.height, 200u);
  EXPECT_EQ(shot.centre(), (Colour{255, 0, 0}));
}

TEST_F(ScreenCapture, ATinyWindowGivesWayToItsMonitor) {
  perm_test::WindowFixture windows(display_->name());
  // The focused window is 50 by 50, yet the picture has the size of the whole 800 by 600 monitor.
  windows.focus(windows.add(10, 10, 50, 50, RED));
  const Decoded shot = capture();
  EXPECT_EQ(shot.width, static_cast<std::uint32_t>(WIDTH));
  EXPECT_EQ(shot.height, static_cast<std::uint32_t>(HEIGHT));
}

TEST_F(ScreenCapture, AWindowImageWiderThanThePlaceholderLimitIsKept) {
  perm_test::WindowFixture windows(display_->name());
  // Only 10 pixels high, less than the tiny window above, but its width of 257 is enough to keep
  // it.
  windows.focus(windows.add(0, 0, 257, 10, RED));
  const Decoded shot = capture();
  EXPECT_EQ(shot.width, 257u);
  EXPECT_EQ(shot.height, 10u);
}

TEST_F(ScreenCapture, AWindowHalfOffScreenGivesItsVisiblePart) {
  perm_test::WindowFixture windows(display_->name());
  // The window starts at x = 500 and would reach 1100 on a display 800 wide, so 300 columns are
  // left. Its rows run from 100 to 500 and all fit, which keeps the height at 400.
  windows.focus(windows.add(WIDTH - 300, 100, 600, 400, RED));
  const Decoded shot = capture();
  EXPECT_EQ(shot.width, 300u);
  EXPECT_EQ(shot.height, 400u);
  EXPECT_EQ(shot.centre(), (Colour{255, 0, 0}));
  // The program goes on: another capture works.
  EXPECT_EQ(capture().width, 300u);
}

TEST_F(ScreenCapture, WithoutFocusTheTopmostShownWindowIsCaptured) {
  perm_test::WindowFixture windows(display_->name());
  windows.add(50, 60, 300, 200, RED);
  windows.add(100, 100, 400, 300, BLUE);
  // The unmapped window is added last and is the largest: picking it would give 600 by 500 instead
  // of the blue 400 by 300.
  windows.add(0, 0, 600, 500, RED, /*map=*/false);
  windows.unfocus();
  const Decoded shot = capture();
  EXPECT_EQ(shot.width, 400u);
  EXPECT_EQ(shot.height, 300u);
  EXPECT_EQ(shot.centre(), (Colour{0, 0, 255}));
}

TEST_F(ScreenCapture, WithoutAnyWindowThePrimaryMonitorIsCaptured) {
  const Decoded shot = capture();
  EXPECT_EQ(shot.width, static_cast<std::uint32_t>(WIDTH));
  EXPECT_EQ(shot.height, static_cast<std::uint32_t>(HEIGHT));
}

TEST(CapturePlatform, RecordFollowsTheSession) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* json;
  };
  // An X display decides even when a Wayland one is named as well; capture is unsupported only
  // when Wayland stands alone.
  const std::vector<Case> cases = {
      {":5", nullptr,
       R"({"backend":"x11","supported":true,"globalShortcut":true,"macosPermissions":false,"reason":null})"},
      {":5", "wayland-0",
       R"({"backend":"x11","supported":true,"globalShortcut":true,"macosPermissions":false,"reason":null})"},
      {nullptr, "wayland-0",
       R"({"backend":"wayland","supported":false,"globalShortcut":false,"macosPermissions":false,"reason":"Screen capture needs an X11 display; this Wayland session has none"})"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    // Each variable is either set or removed, so the values of the session running the tests
    // cannot leak into a case.
    c.display ? env.set("DISPLAY", c.display) : env.unset("DISPLAY");
    c.wayland ? env.set("WAYLAND_DISPLAY", c.wayland) : env.unset("WAYLAND_DISPLAY");
    // The serialized text is compared, so the order of the keys and the explicit null count too.
    EXPECT_EQ(vantrel_platform::to_json(vantrel_platform::current()).dump(), c.json);
  }
}

TEST(CapturePlatform, CommandsAnswerThroughTheDriver) {
  using namespace driver_support;
  UserFolders home;
  auto answers = call_all(home, json::array({json::array({"screen_capture_capabilities", json::object()}),
                                             json::array({"capture_screen", json::object()}),
                                             json::array({"cancel_screen_capture", json::object()})}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["resolved"], json({{"backend", "x11"},
                                          {"supported", true},
                                          {"globalShortcut", true},
                                          {"macosPermissions", false},
                                          {"reason", nullptr}}));
  const json png = answers[1].value("resolved", json());
  // The picture arrives as a JSON array of byte numbers. The check ends the test before the
  // indexing below if the command was rejected, and only the first 200 characters of the answer
  // are printed.
  ASSERT_TRUE(png.is_array() && png.size() > 8) << answers[1].dump().substr(0, 200);
  EXPECT_EQ(png[0], 0x89);
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ(answers[2]["resolved"], nullptr);
}

}  // namespace
