// The one strict JSON reader of both programs, for what a file, a peer or the other program
// hands over: exactly one value with only JSON white space after it, no key given twice in
// any object (the usual reader silently keeps the last one), no byte-order mark and no NUL
// byte (the usual reader skips the one and stops at the other). Numbers keep the reader's
// kinds: non-negative integers as unsigned, negative ones as signed, everything else (a
// fraction, an exponent, an integer beyond 64 bits) as float.
// Also typed reads of record members, shared by the records' decoders.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace strict_json {

// The value, or why not: "duplicate field `{key}`" for a repeated key, "byte-order mark before
// the JSON value", "NUL byte in the JSON text", otherwise the reader's own parse error text.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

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

}  // namespace strict_json
