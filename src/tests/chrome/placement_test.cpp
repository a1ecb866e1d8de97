// The placement planner: every reason, the monitor choice (largest overlap, later on ties,
// primary when none overlaps), the default size, rounding half away from zero, saturating
// sums, a work area smaller than the decorations, and the diagnostic objects.
#include <gtest/gtest.h>

#include <limits>

#include "window_geometry/window_geometry.hpp"

namespace {

using namespace window_geometry;
using R = CorrectionReason;

// Both the ceiling that oversized values are held to in the rounding test and the width that
// pushes the margin sum over the edge of 32 bits.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// One row of the table: a window and its monitors, then the plan expected for them. The fields
// after `reasons` keep their defaults in rows that expect no correction, as the test returns
// before reading them.
struct Case {
  const char* name;
  WindowGeometry window;
  std::vector<MonitorGeometry> monitors;
  std::optional<std::vector<R>> reasons;  // nullopt: no correction
  // Index into `monitors`. It must be in range when `reasons` is set, because the test also uses
  // it to look up the expected work area.
  std::size_t monitor = 0;
  Size inner{};
  // The smallest inner size the plan allows: 768 x 600 times the monitor's scale, so 1536 x 1200
  // at scale 2, and no more than the work area leaves after the decorations.
  Size min_inner{};
  Position position{};
};

// Must stay above CASES, which copies it during dynamic initialisation; within one source file
// that runs in order of definition. Its height of 1040 is what makes the 1100 high window too
// large.
const MonitorGeometry FULL_HD{{0, 0, 1920, 1040}, 1.0, true};

// Each window is an outer rectangle followed by an inner size, and their difference is the
// decorations: 830 - 800 = 30 px in most rows. The default size is an outer one, at most 1280 x
// 800 times the scale, so on FULL_HD the inner height becomes 800 - 30 = 770. Centring uses the
// outer size too: (1920 - 1280) / 2 = 320 and (1040 - 830) / 2 = 105. In the last row, 768 and 600
// times 0.01 give 7.68 and 6, hence 8 x 6. The order of the reasons matters, since the vectors are
// compared whole.
const Case CASES[] = {
    {"inside and large enough", {{100, 100, 1280, 830}, {1280, 800}}, {FULL_HD}, std::nullopt},
    {"10 px past the right edge is within the margin",
     {{650, 100, 1280, 830}, {1280, 800}},
     {FULL_HD},
     std::nullopt},
    {"20 px past the right edge moves left just enough",
     {{660, 100, 1280, 830}, {1280, 800}},
     {FULL_HD},
     std::vector{R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
     0,
     {1280, 800},
     {768, 600},
     {640, 100}},
    {"20 px above the top moves down to the top",
     {{100, -20, 1280, 830}, {1280, 800}},
     {FULL_HD},
     std::vector{R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
     0,
     {1280, 800},
     {768, 600},
     {100, 0}},
    {"on no monitor: centred on the primary, size kept",
     {{4000, 100, 1280, 830}, {1280, 800}},
     {FULL_HD},
     std::vector{R::NoIntersectingMonitor, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
     0,
     {1280, 800},
     {768, 600},
     {320, 105}},
    {"too small: the default size, kept in place",
     {{100, 100, 400, 330}, {400, 300}},
     {FULL_HD},
     std::vector{R::WindowTooSmall},
     0,
     {1280, 770},
     {768, 600},
     {100, 100}},
    {"too large: the default size",
     {{0, 0, 1920, 1100}, {1920, 1070}},
     {FULL_HD},
     std::vector{R::WindowTooLarge, R::WindowOutsideWorkArea},
     0,
     {1280, 770},
     {768, 600},
     {0, 0}},
    {"scale 2: 0.9 of 2560 x 1415 (1273.5 rounds up) minus decorations",
     {{0, 0, 800, 630}, {800, 600}},
     {{{0, 0, 2560, 1415}, 2.0, true}},
     std::vector{R::WindowTooSmall},
     0,
     {2304, 1244},
     {1536, 1200},
     {0, 0}},
    {"equal overlaps: the later monitor",
     {{500, 100, 1000, 800}, {1000, 800}},
     {{{0, 0, 1000, 1000}, 1.0, true}, {{1000, 0, 1000, 1000}, 1.0, false}},
     std::vector{R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
     1,
     {1000, 800},
     {768, 600},
     {1000, 100}},
    {"on no monitor: the first primary one",
     {{-5000, 0, 1280, 830}, {1280, 800}},
     {{{0, 0, 1920, 1040}, 1.0, false}, {{1920, 0, 1280, 1000}, 1.0, true}},
     std::vector{R::NoIntersectingMonitor, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
     1,
     {1280, 800},
     {768, 600},
     {1920, 85}},
    {"on no monitor and none primary: the first",
     {{-5000, 0, 1280, 830}, {1280, 800}},
     {{{0, 0, 1920, 1040}, 1.0, false}, {{1920, 0, 1280, 1000}, 1.0, false}},
     std::vector{R::NoIntersectingMonitor, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
     0,
     {1280, 800},
     {768, 600},
     {320, 105}},
    {"work area smaller than the decorations: at the work area's origin",
     {{100, 50, 40, 40}, {10, 10}},
     {{{100, 50, 10, 10}, 1.0, true}},
     std::vector{R::WindowTooSmall, R::WindowTooLarge, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
     0,
     {0, 0},
     {0, 0},
     {100, 50}},
    {"the margin sum saturates instead of wrapping",
     {{0, 0, U32_MAX, 900}, {U32_MAX, 870}},
     {{{0, 0, U32_MAX, 1040}, 1.0, true}},
     std::nullopt},
    {"a scale below 0.01 counts as 0.01",
     {{0, 0, 100, 100}, {5, 5}},
     {{{0, 0, 1920, 1040}, 0.0, true}},
     std::vector{R::WindowTooSmall},
     0,
     {8, 6},
     {8, 6},
     {0, 0}},
};

// Takes its parameter from CASES, so a new row there becomes a test of its own without further
// code.
class Planner : public ::testing::TestWithParam<Case> {};

// Runs one row through the planner and compares the whole plan, not just the reasons.
TEST_P(Planner, Plans) {
  const Case& c = GetParam();
  auto result = plan_window_correction(c.window, c.monitors);
  // The result is a variant: an error, or an optional plan. This must hold before the `std::get`
  // below, which would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<std::optional<CorrectionPlan>>(result));
  const auto& plan = std::get<std::optional<CorrectionPlan>>(result);
  // An empty optional means the window is fine where it is. The return keeps the checks below from
  // dereferencing a plan that is not there.
  if (!c.reasons) {
    EXPECT_FALSE(plan.has_value());
    return;
  }
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->reasons, *c.reasons);
  EXPECT_EQ(plan->monitor_index, c.monitor);
  EXPECT_EQ(plan->work_area, c.monitors[c.monitor].work_area);
  EXPECT_EQ(plan->target_inner, c.inner);
  EXPECT_EQ(plan->min_inner, c.min_inner);
  EXPECT_EQ(plan->target_position, c.position);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
// unique. Two rows whose names differ only in punctuation would therefore collide.
INSTANTIATE_TEST_SUITE_P(Cases, Planner, ::testing::ValuesIn(CASES), [](const auto& info) {
  std::string name;
  // The cast to unsigned char matters because `std::isalnum` is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (const char* p = info.param.name; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// An empty monitor list gives the error alternative, so a caller can tell it from an empty
// optional, which means no correction is needed.
TEST(Planner, NoMonitors) {
  auto result = plan_window_correction({{0, 0, 10, 10}, {10, 10}}, {});
  ASSERT_TRUE(std::holds_alternative<GeometryError>(result));
  EXPECT_STREQ(NO_MONITORS, "NoMonitors");
}

TEST(Planner, RoundsHalfAwayFromZero) {
  // 2.5 tells this rounding from half-to-even, which would give 2. Negative results end at 0 and
  // huge ones at U32_MAX, where a plain cast to the unsigned type would be undefined.
  const std::pair<double, std::uint32_t> cases[] = {
      {0.5, 1},       {1.5, 2},  {2.5, 3},        {1273.5, 1274},
      {1273.4, 1273}, {-0.5, 0}, {1e20, U32_MAX}, {4294967295.4, U32_MAX}};
  for (auto [value, expected] : cases) EXPECT_EQ(round_size(value), expected) << value;
}

TEST(Planner, DiagnosticObjectsAreCompactWithSortedKeys) {
  // The same window as the "on no monitor" row, so the plan is known to exist and is dereferenced
  // without a check.
  auto result = plan_window_correction({{4000, 100, 1280, 830}, {1280, 800}}, {FULL_HD});
  const auto& plan = *std::get<std::optional<CorrectionPlan>>(result);
  // Compares the dumped text, not parsed JSON, so that key order and spacing count. The outer
  // target height is the inner 800 plus 30 px of decorations.
  EXPECT_EQ(
      plan.diagnostic_json().dump(),
      R"({"before":{"inner":{"height":800,"width":1280},"outer":{"height":830,"width":1280,"x":4000,"y":100}},)"
      R"("event":"main_window_geometry_corrected","reasons":["no_intersecting_monitor",)"
      R"("title_bar_outside_work_area","window_outside_work_area"],"target":{"innerSize":{"height":800,)"
      R"("width":1280},"minInnerSize":{"height":600,"width":768},"outerSize":{"height":830,"width":1280},)"
      R"("position":{"x":320,"y":105}},"targetMonitor":{"index":0,"primary":true,"scaleFactor":1.0,)"
      R"("workArea":{"height":1040,"width":1920,"x":0,"y":0}}})");
  // The window as it stands once the plan has been carried out: at the target position with its
  // size unchanged.
  WindowGeometry after{{320, 105, 1280, 830}, {1280, 800}};
  auto done = plan.completion_diagnostic_json(after, true, std::nullopt);
  EXPECT_EQ(done["status"], "applied");
  EXPECT_EQ(done["stateSaved"], true);
  // Asked with `contains`, because indexing a non-const JSON object with a missing key would
  // insert that key.
  EXPECT_FALSE(done.contains("stateSaveError"));
  EXPECT_EQ(done["after"]["outer"]["x"], 320);
  // The other outcome: no geometry could be given for afterwards, and saving the state failed with
  // a message.
  auto unsaved = plan.completion_diagnostic_json(std::nullopt, false, std::string("disk full"));
  EXPECT_TRUE(unsaved["after"].is_null());
  EXPECT_EQ(unsaved["stateSaveError"], "disk full");
}

}  // namespace
