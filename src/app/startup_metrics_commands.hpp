// What the pages read of the start-up: the metrics file of the last web server start and the
// in-memory start-up timeline.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace startup_metrics_commands {

// The text of `startup_metrics.json` in the data folder; none when there is no such file.
std::expected<std::optional<std::string>, std::string> read_startup_metrics();

// Removes `startup_metrics.json`; a missing file is not an error.
std::expected<void, std::string> clear_startup_metrics();

// {launchAtMs, stages, startupId}.
std::expected<nlohmann::ordered_json, std::string> read_startup_timeline();

}  // namespace startup_metrics_commands
