// The placement check of the main window, run once at start: measures the window and the
// monitors, lets the planner decide, applies the plan, saves the window state and prints one
// "[WindowGeometry]" line; and the safe default placement used when the check fails. Main
// thread, during setup.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "window_geometry/window_geometry.hpp"
#include "shell/app.hpp"

namespace window_geometry {

std::expected<WindowGeometry, std::string> snapshot(const shell::AppHandle& app, const std::string& label);
std::expected<std::vector<MonitorGeometry>, std::string> monitor_geometries(const shell::AppHandle& app,
                                                                            const std::string& label);
std::expected<void, std::string> restore_default_min_size(const shell::AppHandle& app,
                                                          const std::string& label);
std::expected<void, std::string> apply_correction_plan(const shell::AppHandle& app, const std::string& label,
                                                       const CorrectionPlan& plan);
std::expected<void, std::string> save_window_state(const shell::AppHandle& app);

// No correction (nullopt), the applied plan, or an error text.
std::expected<std::optional<CorrectionPlan>, std::string> ensure_main_window_visible(
    const shell::AppHandle& app);
std::expected<void, std::string> reset_main_window_to_safe_default(const shell::AppHandle& app);

// Prints "[WindowGeometry] {}" with the object compact, keys sorted.
void print_diagnostic(const nlohmann::json& line);

}  // namespace window_geometry
