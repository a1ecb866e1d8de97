// The one compact writer of generic JSON values in the desktop program's side of the helper,
// with the helper's number rule.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace meeting_media_host::json {

// Compact text of a generic value: keys as the value holds them, strings escaped (invalid
// UTF-8 replaced), integers in decimal and floats by the helper's shortest-form rule.
std::string compact(const nlohmann::json& value);

}  // namespace meeting_media_host::json
