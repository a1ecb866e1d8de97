// JSON read strictly for the archive's own records: the whole text is one value and an object
// that names a key twice is refused (the usual reader keeps the last one silently).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace archive {

// The value, or the reader's message (for a repeated key: "duplicate field `{key}`").
mm::Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace archive
