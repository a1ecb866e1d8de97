// Main-window placement: the pure planner that decides whether and how a window must be moved
// or resized to be usable on the current monitors, and the diagnostic records of a
// correction. Physical pixels throughout unless named logical; signed coordinates are 32-bit,
// sizes unsigned 32-bit, edge sums computed in 64 bits. No window operations here (see
// placement.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace window_geometry {

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  std::int32_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
struct WindowGeometry {
  Rect outer;  // the frame
  Size inner;  // the content area
};
struct MonitorGeometry {
  Rect work_area;
  double scale_factor = 1.0;
  bool primary = false;
};

enum class CorrectionReason {
  NoIntersectingMonitor,
  WindowTooSmall,
  WindowTooLarge,
  TitleBarOutsideWorkArea,
  WindowOutsideWorkArea
};
const char* reason_text(CorrectionReason reason);

inline constexpr double MIN_LOGICAL_WIDTH = 768, MIN_LOGICAL_HEIGHT = 600;
inline constexpr double DEFAULT_LOGICAL_WIDTH = 1280, DEFAULT_LOGICAL_HEIGHT = 800;
inline constexpr std::int64_t MARGIN = 16;
inline constexpr double WORK_AREA_SHARE = 0.9;
inline constexpr double MIN_SCALE = 0.01;

struct CorrectionPlan {
  std::vector<CorrectionReason> reasons;  // each at most once, in the order found
  WindowGeometry before;
  std::size_t monitor_index = 0;
  Rect work_area;
  double scale_factor = 1.0;  // as the monitor reported it
  bool primary = false;
  Size target_inner;
  Size min_inner;  // the minimum clamped to what fits
  Position target_position;

  // The plan object of the diagnostic lines (keys sorted at every level).
  nlohmann::json diagnostic_json() const;
  // The completed line: the plan object with the outcome of the apply.
  nlohmann::json completion_diagnostic_json(const std::optional<WindowGeometry>& after, bool state_saved,
                                            const std::optional<std::string>& state_save_error) const;
};

enum class GeometryError { NoMonitors };
inline constexpr const char* NO_MONITORS = "NoMonitors";

// No monitors; no correction needed (nullopt); or the plan.
using PlanResult = std::variant<GeometryError, std::optional<CorrectionPlan>>;
PlanResult plan_window_correction(const WindowGeometry& window, const std::vector<MonitorGeometry>& monitors);

nlohmann::json to_json(const WindowGeometry& geometry);
nlohmann::json to_json(const Rect& rect);
nlohmann::json to_json(const Size& size);

// Rounds half away from zero into 0 ... UINT32_MAX.
std::uint32_t round_size(double value);

}  // namespace window_geometry
