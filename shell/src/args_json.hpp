// The argument text of a page call, parsed in one pass into the JSON value the program's
// handler receives.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "common/unique_fd.hpp"
#include "shell/app.hpp"

namespace shell::detail {

// Containers nested deeper than this (the outermost one counted) are refused before anything is
// copied: pages send a few levels, and what handles the value later (copies, serialisers,
// the web view's own parser) recurses once per level.
inline constexpr std::size_t MAX_ARGS_DEPTH = 512;

// Why an argument text was refused.
struct ArgsRefusal {
  // busy: too many large argument texts wait to be read; the call was not read at all.
  // too_large: the text is longer than MAX_ARGS_BYTES; it was not read at all.
  // too_many_bytes, not_bytes: the bytes argument (ByteArgument) holds more than its `max`, or
  // something other than numbers 0..255; refused as soon as it is read.
  enum class Kind { not_json, too_deep, busy, too_large, too_many_bytes, not_bytes };
  Kind kind = Kind::not_json;
  // too_deep: the key of the arguments object whose value nests too deep; empty when the text
  // is not an object or its outermost level is the one too deep. The bytes refusals: its key.
  std::string key;
  std::size_t max = 0;  // too_many_bytes: the most it may hold
};

// The top-level key of an argument object that carries bytes (an array of numbers 0..255), and
// how many it may hold. Its array is kept as a binary value (a byte each, not a value per number)
// and refused as soon as it holds more than `max` or anything but a byte. An empty key: none.
struct ByteArgument {
  std::string_view key;
  std::size_t max = 0;
};

// The rejection text of a refused argument text, in the invalid-arguments form.
std::string refusal_text(const ArgsRefusal& refusal, std::string_view command);

// Parses the `size` bytes at `text` (one JSON value, followed by a NUL at text[size]) strictly:
// what a conforming JSON parser refuses (trailing text, a NUL inside, comments, invalid UTF-8,
// numbers out of range) is refused as not JSON; nesting deeper than MAX_ARGS_DEPTH as too deep. Strings keep
// every byte, a "\u0000" escape included. A lone surrogate escape ("\udc00", which JSON.stringify writes for
// a lone surrogate of a page's string) is valid JSON but no UTF-8: the string keeps it in its three-byte form
// (see find_lone_surrogate). Objects with a repeated key keep the last value.
std::expected<Json, ArgsRefusal> parse_args(const char* text, std::size_t size, ByteArgument bytes = {});

// Parses the argument text of a large call, which the web process hands over in a memory
// file: the text and a terminating NUL, sealed against shrinking and writing so that it
// cannot change while it is read. Anything else (unsealed, no terminating NUL, a NUL inside,
// not JSON) is refused as not JSON. Does not take `fd`.
std::expected<Json, ArgsRefusal> parse_args_file(int fd, ByteArgument bytes = {});

// A string of a call's arguments that the web process sent beside their text: the top-level
// key it belongs under, and the sealed memory file that holds it as UTF-8 (as `parse_args_file`
// takes a text).
struct StringAside {
  std::string key;
  sys::UniqueFd fd;
};

// Puts each string sent beside the argument text into the parsed arguments, under its key,
// where the text holds null in its place. Anything else (arguments that are not an object, a
// key the text lacks or holds another value under, a key named twice, a file that may not be
// read, bytes that are not UTF-8) refuses the arguments as not JSON. Does not close the files.
std::expected<void, ArgsRefusal> attach_strings(Json& args, std::span<const StringAside> strings);

}  // namespace shell::detail
