// The argument text of a page call, parsed in one pass into the JSON value the program's
// handler receives.
#pragma once

#include <optional>

#include "shell/app.hpp"

namespace shell::detail {

// Parses `text` (NUL-terminated, one JSON value) strictly: what a conforming JSON parser
// refuses (trailing text, comments, invalid UTF-8, lone surrogate escapes, numbers out of
// range) gives nullopt. Objects with a repeated key keep the last value.
std::optional<Json> parse_args(const char* text);

// Parses the argument text of a large call, which the web process hands over in a memory
// file: the text and a terminating NUL, sealed against shrinking and writing so that it
// cannot change while it is read. Anything else (unsealed, no terminating NUL, a NUL inside,
// not JSON) gives nullopt. Does not take `fd`.
std::optional<Json> parse_args_file(int fd);

}  // namespace shell::detail
