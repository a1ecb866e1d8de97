// The region: "intl", "cn" or "dev", from TOVRANE_REGION or the build default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace node::region {

// Region word fixed at build time.
inline constexpr std::string_view BUILD_DEFAULT_REGION = "intl";

// Maps a region word to "intl", "cn" or "dev" (trimmed, ASCII letters lower-cased).
std::string_view normalize_region(std::string_view word);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace node::region

namespace node {

// TOVRANE_REGION when set and not blank, else the build default; normalised. Read anew on
// every call.
std::string_view effective_region();

// The variable's value trimmed of Unicode white space; none when unset, not valid UTF-8 or
// empty after trimming.
std::optional<std::string> optional_nonempty_env(const char* name);

}  // namespace node
