// Strict JSON reading for what the helper and the file system hand the desktop program: exactly
// one value with only white space after it, no duplicate key in any object, no byte-order mark
// or NUL byte. Numbers keep the reader's kinds: non-negative integers as unsigned, negative
// ones as signed, everything else (a fraction, an exponent, an integer beyond 64 bits) as float.
// Also the one compact writer for generic values, with the helper's number rule.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace meeting_media_host::json {

std::optional<nlohmann::json> parse(std::string_view text);

// The members of a record given as an object (by name; other keys ignored) or as an array (by
// position, at most names.size() values); absent members are null pointers. Anything else:
// nullopt.
std::optional<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                          std::initializer_list<std::string_view> names);

// Typed reads: nullopt for a value of another type or out of range.
std::optional<std::uint64_t> u64(const nlohmann::json& value);
std::optional<std::uint16_t> u16(const nlohmann::json& value);
std::optional<double> number(const nlohmann::json& value);
// Two numbers; a null reads as 0 (the helper writes a level that is not finite as null).
std::optional<std::array<double, 2>> levels(const nlohmann::json& value);

// Compact text of a generic value: keys as the value holds them, strings escaped (invalid
// UTF-8 replaced), integers in decimal and floats by the helper's shortest-form rule.
std::string compact(const nlohmann::json& value);

}  // namespace meeting_media_host::json
