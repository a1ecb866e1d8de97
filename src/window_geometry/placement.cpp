/*
 * Checks and corrects where the main window stands. Window and monitor measurements are clamped
 * into the planner's integer types, `plan_window_correction` decides, and `apply_correction_plan`
 * carries the plan out through `shell::window_ops`. Both entry points begin by restoring the
 * default minimum size, which a plan may lower, and once a plan is applied they register a
 * callback that measures, saves and prints. `reset_main_window_to_safe_default` runs the same
 * steps on a made-up window so that a correction comes out. The callback's results reach the
 * printed line, not the caller.
 */
#include "window_geometry/placement.hpp"

#include <cmath>
#include <limits>

#include "base/console.hpp"
#include "shell/plugins.hpp"
#include "common/try.hpp"
#include "shell/window_ops.hpp"

namespace window_geometry {

namespace {

constexpr const char* MAIN_WINDOW = "main";
// How long the window manager gets to carry out a move before the window is measured anyway.
constexpr unsigned SETTLE_MS = 1000;

// Values outside the range stop at its ends instead of wrapping: 3000000000 becomes 2147483647.
std::int32_t i32(std::int64_t v) {
  return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}
std::uint32_t u32(std::int64_t v) {
  return std::uint32_t(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}
Rect rect_of(const shell::window_ops::Rect& r) {
  return {i32(r.x), i32(r.y), u32(r.width), u32(r.height)};
}

bool same_monitor(const shell::window_ops::Monitor& a, const shell::window_ops::Monitor& b) {
  return a.name == b.name && a.bounds.x == b.bounds.x && a.bounds.y == b.bounds.y &&
         a.bounds.width == b.bounds.width && a.bounds.height == b.bounds.height &&
         std::abs(a.scale_factor - b.scale_factor) < std::numeric_limits<double>::epsilon();
}

// `reset` is the outcome of a reset already tried, so the line shows both the failure and whether
// the default minimum is back.
void print_failed(const CorrectionPlan& plan, const std::string& error,
                  const std::expected<void, std::string>& reset) {
  nlohmann::json line = plan.diagnostic_json();
  line["status"] = "failed";
  line["error"] = error;
  line["logicalMinSizeRestored"] = reset.has_value();
  if (!reset) line["logicalMinSizeResetError"] = reset.error();
  print_diagnostic(line);
}

}  // namespace

void print_diagnostic(const nlohmann::json& line) {
  // The replace handler writes invalid UTF-8 as U+FFFD; the default one would throw, and error
  // texts may hold such bytes.
  console::out("[WindowGeometry] {}", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<WindowGeometry, std::string> snapshot(const shell::AppHandle& app, const std::string& label) {
  auto frame = TRY(shell::window_ops::frame(app, label));
  return WindowGeometry{rect_of(frame.outer), {u32(frame.inner_width), u32(frame.inner_height)}};
}

std::expected<std::vector<MonitorGeometry>, std::string> monitor_geometries(const shell::AppHandle& app,
                                                                            const std::string& label) {
  auto primary = shell::window_ops::primary_monitor(app, label);  // a failure: none is primary
  auto monitors = TRY(shell::window_ops::monitors(app, label));
  std::vector<MonitorGeometry> out;
  for (const auto& monitor : monitors) {
    const bool is_primary = primary && *primary && same_monitor(**primary, monitor);
    out.push_back({rect_of(monitor.work_area), monitor.scale_factor, is_primary});
  }
  return out;
}

std::expected<void, std::string> restore_default_min_size(const shell::AppHandle& app,
                                                          const std::string& label) {
  return shell::window_ops::set_min_inner_size(app, label, MIN_LOGICAL_WIDTH, MIN_LOGICAL_HEIGHT);
}

std::expected<void, std::string> apply_correction_plan(const shell::AppHandle& app, const std::string& label,
                                                       const CorrectionPlan& plan) {
  // The plan counts physical pixels while the minimum is set in logical units: 1200 at scale 2
  // gives 600. `round_size` may have rounded the product up, so the quotient is capped at the
  // default minimum.
  const double s = std::max(plan.scale_factor, MIN_SCALE);
  // The minimum goes first, since on a small work area the target can lie below the default
  // minimum.
  TRY(shell::window_ops::set_min_inner_size(app, label, std::min(plan.min_inner.width / s, MIN_LOGICAL_WIDTH),
                                            std::min(plan.min_inner.height / s, MIN_LOGICAL_HEIGHT)));
  TRY(shell::window_ops::set_outer_position(app, label, plan.target_position.x, plan.target_position.y));
  TRY(shell::window_ops::set_inner_size(app, label, plan.target_inner.width, plan.target_inner.height));
  return {};
}

std::expected<void, std::string> save_window_state(const shell::AppHandle& app) {
  return shell::plugins::window_state_save(app);
}

std::expected<std::optional<CorrectionPlan>, std::string> ensure_main_window_visible(
    const shell::AppHandle& app) {
  TRY(restore_default_min_size(app, MAIN_WINDOW));
  const auto states = TRY(shell::window_ops::states(app, MAIN_WINDOW));
  if (states.maximized || states.fullscreen || states.minimized) return std::optional<CorrectionPlan>();
  auto before = TRY(snapshot(app, MAIN_WINDOW));
  // The window manager may already have moved a restored window somewhere of its choosing;
  // the place the saved state asked for is the one to judge (and the one saved again).
  if (auto restored = shell::window_ops::take_restored_position(app, MAIN_WINDOW))
    before.outer = {i32(restored->x), i32(restored->y), before.inner.width, before.inner.height};
  // After a restored position the frame has the content's size, so the planner counts no
  // decorations.
  const auto monitors = TRY(monitor_geometries(app, MAIN_WINDOW));
  auto planned = plan_window_correction(before, monitors);
  if (std::holds_alternative<GeometryError>(planned)) return std::unexpected(std::string(NO_MONITORS));
  auto plan = std::get<std::optional<CorrectionPlan>>(std::move(planned));
  if (!plan) return plan;
  if (auto applied = apply_correction_plan(app, MAIN_WINDOW, *plan); !applied) {
    // An apply that failed midway may already have lowered the minimum, so the default is put back
    // here.
    print_failed(*plan, applied.error(), restore_default_min_size(app, MAIN_WINDOW));
    return std::unexpected(applied.error());
  }
  // Measured and saved once the window manager has carried out the move, so that both hold
  // the corrected place.
  shell::window_ops::when_moved(
      app, MAIN_WINDOW, plan->target_position.x, plan->target_position.y, SETTLE_MS, [app, plan = *plan] {
        // `app` and the plan are captured by value, so the callback does not lean on this
        // function's locals. A failed measurement prints as null and a failed save as an error
        // text; neither changes the returned plan.
        auto after = snapshot(app, MAIN_WINDOW);
        auto saved = save_window_state(app);
        print_diagnostic(
            plan.completion_diagnostic_json(after ? std::optional(*after) : std::nullopt, saved.has_value(),
                                            saved ? std::nullopt : std::optional(saved.error())));
      });
  return plan;
}

std::expected<void, std::string> reset_main_window_to_safe_default(const shell::AppHandle& app) {
  TRY(restore_default_min_size(app, MAIN_WINDOW));
  Size decorations;
  // The differences are guarded because unsigned subtraction would wrap. An outer width of 1010
  // over an inner 1000 gives 10; if the window cannot be measured, `decorations` stays as it was
  // and the reset goes on.
  if (auto now = snapshot(app, MAIN_WINDOW)) {
    decorations = {now->outer.width > now->inner.width ? now->outer.width - now->inner.width : 0,
                   now->outer.height > now->inner.height ? now->outer.height - now->inner.height : 0};
  }
  const auto monitors = TRY(monitor_geometries(app, MAIN_WINDOW));
  // If the decorations have both width and height, this frame can overlap a work area near the
  // origin and is then kept about there. With either at 0 there is no overlap, and the planner
  // centres the window on the primary monitor or, failing that, the first one.
  const WindowGeometry made_up{{0, 0, decorations.width, decorations.height}, {0, 0}};
  auto planned = plan_window_correction(made_up, monitors);
  if (std::holds_alternative<GeometryError>(planned))
    return std::unexpected(std::string("safe default planning failed: ") + NO_MONITORS);
  const auto plan = std::get<std::optional<CorrectionPlan>>(std::move(planned));
  if (!plan) return {};  // a window of no size is always too small: not reached
  if (auto applied = apply_correction_plan(app, MAIN_WINDOW, *plan); !applied) {
    (void)restore_default_min_size(app, MAIN_WINDOW);
    return std::unexpected(applied.error());
  }
  shell::window_ops::when_moved(
      app, MAIN_WINDOW, plan->target_position.x, plan->target_position.y, SETTLE_MS, [app, plan = *plan] {
        auto after = snapshot(app, MAIN_WINDOW);
        auto saved = save_window_state(app);
        // Reasons and "before" are left out of this line, since they would describe the made-up
        // window.
        const auto full = plan.diagnostic_json();
        nlohmann::json line = {{"event", "main_window_geometry_fallback_applied"},
                               {"status", "applied"},
                               {"targetMonitor", full["targetMonitor"]},
                               {"target", full["target"]},
                               {"after", after ? to_json(*after) : nlohmann::json(nullptr)},
                               {"stateSaved", saved.has_value()}};
        if (!saved) line["stateSaveError"] = saved.error();
        print_diagnostic(line);
      });
  return {};
}

}  // namespace window_geometry
