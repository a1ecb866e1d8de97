// The window-state file: a JSON object of one record per window label, each holding only the
// keys the window-state plug-in knows. Reading is bounded (a regular file of at most
// WINDOW_STATE_MAX_BYTES, never through a link); unknown keys and values of the wrong type are
// dropped on reading, and the file is written compact, never larger than the same bound.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>

#include "shell/app.hpp"

namespace shell::plugins {

inline constexpr std::size_t WINDOW_STATE_MAX_BYTES = 64 * 1024;

// The known part of a parsed file: for each label whose value is an object, "width" and
// "height" (integers from 1 to INT_MAX), "x" and "y" (integers in the int range), and
// "maximized", "fullscreen", "visible" and "decorated" (booleans). Labels left empty go.
Json known_window_states(const Json& parsed);

// The saved states in the file at `path`: an empty object when there is none; an error text
// when the file is refused (a link, not a regular file, too large, not a JSON object), in
// which case the windows start with their defaults.
std::expected<Json, std::string> load_window_states(const std::string& path);

// The compact text of `states`. When it would exceed WINDOW_STATE_MAX_BYTES, the records of
// labels outside `live` are left out; when it still would, an error text.
std::expected<std::string, std::string> encode_window_states(const Json& states,
                                                             const std::set<std::string>& live);

}  // namespace shell::plugins
