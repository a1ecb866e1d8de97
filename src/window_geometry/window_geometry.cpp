/*
 * Decides whether a window needs a new place or size, by arithmetic alone and without calling the
 * window system. `plan_window_correction` picks the monitor, collects the reasons and, if there
 * are some, works out the content size first and the frame's position from it. Sums are made in 64
 * bits and clamped back, so extreme coordinates do not wrap. The plan keeps the window as it was,
 * and the JSON methods derive the frame size from that again.
 */
#include "window_geometry/window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace window_geometry {

namespace {

using nlohmann::json;
constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

std::uint32_t saturating_add(std::uint32_t a, std::int64_t b) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t(a) + b, 0, U32_MAX));
}
std::uint32_t minus_or_zero(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(a - b, 0, U32_MAX));
}
std::int32_t to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp(value, I32_MIN, I32_MAX));
}

// Edges that merely touch count as no overlap. A frame at x -100, 300 wide, on a work area
// starting at 0 and 1920 wide overlaps from 0 to 200.
std::uint64_t overlap_area(const Rect& a, const Rect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
  if (right <= left || bottom <= top) return 0;
  return std::uint64_t(right - left) * std::uint64_t(bottom - top);
}

// The frame's position along one axis: kept as far as it fits, or at the work area's start
// when the frame is wider than the work area (the range to keep it in is then empty).
std::int32_t clamp_start(std::int64_t value, std::int64_t start, std::int64_t length, std::int64_t frame) {
  const std::int64_t last = start + length - frame;
  // `std::clamp` requires its low bound not to exceed the high one, so the empty range is answered
  // first. Otherwise a start of 0, length 1920 and frame 1000 give a last place of 920, and 1500
  // becomes 920.
  if (last < start) return to_i32(start);
  return to_i32(std::clamp(value, start, last));
}

}  // namespace

const char* reason_text(CorrectionReason reason) {
  switch (reason) {
    case CorrectionReason::NoIntersectingMonitor:
      return "no_intersecting_monitor";
    case CorrectionReason::WindowTooSmall:
      return "window_too_small";
    case CorrectionReason::WindowTooLarge:
      return "window_too_large";
    case CorrectionReason::TitleBarOutsideWorkArea:
      return "title_bar_outside_work_area";
    case CorrectionReason::WindowOutsideWorkArea:
      return "window_outside_work_area";
  }
  return "";
}

// Halves round away from zero, so 2.5 gives 3. The limit is tested before the cast, because
// casting a double beyond the integer's range is undefined.
std::uint32_t round_size(double value) {
  if (!(value > 0)) return 0;  // NaN too
  const double rounded = std::round(value);
  if (rounded >= double(U32_MAX)) return std::uint32_t(U32_MAX);
  return static_cast<std::uint32_t>(rounded);
}

PlanResult plan_window_correction(const WindowGeometry& window,
                                  const std::vector<MonitorGeometry>& monitors) {
  if (monitors.empty()) return GeometryError::NoMonitors;
  const Rect& frame = window.outer;
  std::size_t chosen = 0;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const std::uint64_t area = overlap_area(frame, monitors[i].work_area);
    if (area >= largest) {  // among equal areas the later monitor wins
      largest = area;
      chosen = i;
    }
  }
  std::vector<CorrectionReason> reasons;
  auto add = [&](CorrectionReason reason) {
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
  };
  // With no overlap the loop above has left the last monitor chosen, so the choice starts over:
  // the first primary one, or monitor 0 when none is marked.
  if (largest == 0) {
    chosen = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].primary) {
        chosen = i;
        break;
      }
    }
    add(CorrectionReason::NoIntersectingMonitor);
  }
  const MonitorGeometry& monitor = monitors[chosen];
  const std::int64_t mx = monitor.work_area.x, my = monitor.work_area.y;
  const std::int64_t mw = monitor.work_area.width, mh = monitor.work_area.height;
  const double s = std::max(monitor.scale_factor, MIN_SCALE);
  const std::int64_t x = frame.x, y = frame.y, w = frame.width, h = frame.height;
  const std::int64_t iw = window.inner.width, ih = window.inner.height;

  const Size min_content{round_size(MIN_LOGICAL_WIDTH * s), round_size(MIN_LOGICAL_HEIGHT * s)};
  if (iw < min_content.width || ih < min_content.height) add(CorrectionReason::WindowTooSmall);
  if (w > saturating_add(std::uint32_t(mw), MARGIN) || h > saturating_add(std::uint32_t(mh), MARGIN))
    add(CorrectionReason::WindowTooLarge);
  // The title bar is judged by the frame's top edge, which must lie at least MARGIN above the work
  // area's bottom. The next test looks at the frame's bottom edge instead; a frame too far left
  // earns both reasons.
  if (x < mx - MARGIN || y < my - MARGIN || y + MARGIN > my + mh || x + w > mx + mw + MARGIN)
    add(CorrectionReason::TitleBarOutsideWorkArea);
  if (x < mx - MARGIN || y < my - MARGIN || x + w > mx + mw + MARGIN || y + h > my + mh + MARGIN)
    add(CorrectionReason::WindowOutsideWorkArea);
  if (reasons.empty()) return std::optional<CorrectionPlan>();

  // Decorations are the frame minus the content, and the room is what they leave of the work area.
  // A 1020x760 frame around 1000x700 content has 20 and 60; an 800x600 work area then leaves
  // 780x540.
  const std::int64_t dw = minus_or_zero(w, iw), dh = minus_or_zero(h, ih);
  const std::int64_t room_w = minus_or_zero(mw, dw), room_h = minus_or_zero(mh, dh);
  const Size effective_min{std::uint32_t(std::min<std::int64_t>(min_content.width, room_w)),
                           std::uint32_t(std::min<std::int64_t>(min_content.height, room_h))};

  const bool resize = std::find_if(reasons.begin(), reasons.end(), [](CorrectionReason r) {
                        return r == CorrectionReason::WindowTooSmall || r == CorrectionReason::WindowTooLarge;
                      }) != reasons.end();
  std::int64_t tw = iw, th = ih;
  if (resize) {
    // The default size and the share of the work area describe the whole frame, so the decorations
    // come off to get the content size.
    tw = minus_or_zero(
        std::min(round_size(DEFAULT_LOGICAL_WIDTH * s), round_size(WORK_AREA_SHARE * double(mw))), dw);
    th = minus_or_zero(
        std::min(round_size(DEFAULT_LOGICAL_HEIGHT * s), round_size(WORK_AREA_SHARE * double(mh))), dh);
  }
  // The raise goes before the cap: a width below the effective minimum becomes that of
  // `min_content`, and the room then cuts it, which ends at the effective minimum.
  if (tw < effective_min.width) tw = min_content.width;
  if (tw > room_w) tw = room_w;
  if (th < effective_min.height) th = min_content.height;
  if (th > room_h) th = room_h;
  const Size target_inner{std::uint32_t(tw), std::uint32_t(th)};
  const std::int64_t frame_w = saturating_add(target_inner.width, dw);
  const std::int64_t frame_h = saturating_add(target_inner.height, dh);

  Position position;
  // An overlapping window moves no further than needed; one without overlap is centred, so a 1000
  // wide frame on a 1920 wide work area starts 460 in.
  if (largest > 0) {
    position = {clamp_start(x, mx, mw, frame_w), clamp_start(y, my, mh, frame_h)};
  } else {
    position = {to_i32(mx + (mw - frame_w) / 2), to_i32(my + (mh - frame_h) / 2)};
  }

  CorrectionPlan plan;
  plan.reasons = std::move(reasons);
  plan.before = window;
  plan.monitor_index = chosen;
  plan.work_area = monitor.work_area;
  // Stored as the monitor reported it, even below MIN_SCALE, so whoever divides by it must apply
  // the floor again as `apply_correction_plan` does.
  plan.scale_factor = monitor.scale_factor;
  plan.primary = monitor.primary;
  plan.target_inner = target_inner;
  plan.min_inner = effective_min;
  plan.target_position = position;
  return std::optional<CorrectionPlan>(std::move(plan));
}

json to_json(const Rect& rect) {
  return {{"height", rect.height}, {"width", rect.width}, {"x", rect.x}, {"y", rect.y}};
}
json to_json(const Size& size) {
  return {{"height", size.height}, {"width", size.width}};
}
json to_json(const WindowGeometry& geometry) {
  return {{"inner", to_json(geometry.inner)}, {"outer", to_json(geometry.outer)}};
}

json CorrectionPlan::diagnostic_json() const {
  json reason_texts = json::array();
  for (auto reason : reasons) reason_texts.push_back(reason_text(reason));
  // The decorations are computed from `before` just as the planner does, so `outerSize` is the
  // frame it placed.
  const std::int64_t dw = minus_or_zero(before.outer.width, before.inner.width);
  const std::int64_t dh = minus_or_zero(before.outer.height, before.inner.height);
  const Size outer{saturating_add(target_inner.width, dw), saturating_add(target_inner.height, dh)};
  return {{"event", "main_window_geometry_corrected"},
          {"reasons", reason_texts},
          {"before", to_json(before)},
          {"targetMonitor",
           {{"index", monitor_index},
            {"primary", primary},
            {"scaleFactor", scale_factor},
            {"workArea", to_json(work_area)}}},
          {"target",
           {{"position", {{"x", target_position.x}, {"y", target_position.y}}},
            {"innerSize", to_json(target_inner)},
            {"outerSize", to_json(outer)},
            {"minInnerSize", to_json(min_inner)}}}};
}

// `after` is null when the window could not be measured, while `stateSaveError` is absent unless
// an error is passed.
json CorrectionPlan::completion_diagnostic_json(const std::optional<WindowGeometry>& after, bool state_saved,
                                                const std::optional<std::string>& state_save_error) const {
  json line = diagnostic_json();
  line["status"] = "applied";
  line["after"] = after ? to_json(*after) : json(nullptr);
  line["stateSaved"] = state_saved;
  if (state_save_error) line["stateSaveError"] = *state_save_error;
  return line;
}

}  // namespace window_geometry
