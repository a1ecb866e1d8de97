/*
 * Turns Content-Range text into numbers that the resume code can compare with the bytes on disk.
 * Both parsers first strip the unit through after_unit, and a malformed piece gives an empty
 * result, so callers handle a bad header just like a missing one. debug_optional renders a header
 * value for a console line.
 */
#include "update/download/content_range.hpp"

#include "base/ascii.hpp"
#include "base/logging.hpp"
#include "update/download/download_source.hpp"

namespace update {
namespace {

std::optional<std::string_view> after_unit(std::string_view value) {
  value = ascii::trim(value, ascii::BLANKS);
  if (!value.starts_with("bytes ") && !value.starts_with("BYTES ")) return std::nullopt;
  return ascii::trim(value.substr(6), ascii::BLANKS);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto rest = after_unit(value);
  if (!rest) return std::nullopt;
  auto slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = ascii::trim(rest->substr(0, slash), ascii::BLANKS);
  std::string_view total = ascii::trim(rest->substr(slash + 1), ascii::BLANKS);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_u64(ascii::trim(range.substr(0, dash), ascii::BLANKS));
  auto end = parse_u64(ascii::trim(range.substr(dash + 1), ascii::BLANKS));
  // Both bounds are inclusive, so "bytes 5-5/6" is a valid range of one byte.
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange out{*start, *end, std::nullopt};
  if (total != "*") {
    auto t = parse_u64(total);
    // The total is a count while END is a zero-based position: "0-99/100" passes, "0-99/99" does
    // not.
    if (!t || *t <= *end) return std::nullopt;
    out.total = *t;
  }
  return out;
}

std::optional<std::uint64_t> parse_unsatisfied_total(std::string_view value) {
  auto rest = after_unit(value);
  if (!rest || !rest->starts_with("*/")) return std::nullopt;
  return parse_u64(ascii::trim(rest->substr(2), ascii::BLANKS));
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + logging::quoted(*value) + ")";
}

}  // namespace update
