// The argument text of a page call, parsed in one pass into the JSON value the program's
// handler receives.
#pragma once

#include <cstddef>
#include <optional>

#include "shell/app.hpp"

namespace shell::detail {

// Parses the `size` bytes at `text` (one JSON value, followed by a NUL at text[size]) strictly:
// what a conforming JSON parser refuses (trailing text, a NUL inside, comments, invalid UTF-8,
// numbers out of range) gives nullopt. Strings keep every byte, a "\u0000" escape included.
// A lone surrogate escape ("\udc00", which JSON.stringify writes for a lone surrogate of a
// page's string) is valid JSON but no UTF-8: the string keeps it in its three-byte form (see
// find_lone_surrogate). Objects with a repeated key keep the last value.
std::optional<Json> parse_args(const char* text, std::size_t size);

// Parses the argument text of a large call, which the web process hands over in a memory
// file: the text and a terminating NUL, sealed against shrinking and writing so that it
// cannot change while it is read. Anything else (unsealed, no terminating NUL, a NUL inside,
// not JSON) gives nullopt. Does not take `fd`.
std::optional<Json> parse_args_file(int fd);

}  // namespace shell::detail
