// The region: "intl", "cn" or "dev", from TOVRANE_REGION or the build default.
#pragma once

#include <string_view>

namespace region {

// Region word fixed at build time.
inline constexpr std::string_view BUILD_DEFAULT_REGION = "intl";

// Maps a region word to "intl", "cn" or "dev" (trimmed, ASCII letters lower-cased).
std::string_view normalize_region(std::string_view word);

// TOVRANE_REGION when set and not blank, else the build default; normalised. Read anew on
// every call.
std::string_view effective_region();

}  // namespace region
