/*
 * Parses the two shapes of an HTTP Content-Range value, a delivered range and the total-only form,
 * and renders an optional string as text.
 */
#include "update/content_range.hpp"

#include "base/logging.hpp"
#include "update/download_source.hpp"

namespace update {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> after_unit(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ") && !value.starts_with("BYTES ")) return std::nullopt;
  return trim(value.substr(6));
}

}  // namespace

// Both ends are inclusive: "bytes 100-199/1000" gives start 100, end 199 and total 1000, and a
// total of "*" stays empty. A missing separator, an unparsable number or an end before the start
// gives nullopt.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto rest = after_unit(value);
  if (!rest) return std::nullopt;
  auto slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = trim(rest->substr(0, slash));
  std::string_view total = trim(rest->substr(slash + 1));
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_u64(trim(range.substr(0, dash)));
  auto end = parse_u64(trim(range.substr(dash + 1)));
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange out{*start, *end, std::nullopt};
  if (total != "*") {
    auto t = parse_u64(total);
    // The end is a zero-based offset, so the total must exceed it: 0-99/100 passes, 0-99/99 is
    // refused.
    if (!t || *t <= *end) return std::nullopt;
    out.total = *t;
  }
  return out;
}

std::optional<std::uint64_t> parse_unsatisfied_total(std::string_view value) {
  auto rest = after_unit(value);
  if (!rest || !rest->starts_with("*/")) return std::nullopt;
  return parse_u64(trim(rest->substr(2)));
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + logging::quoted(*value) + ")";
}

}  // namespace update
