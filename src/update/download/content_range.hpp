// Readers of the Content-Range header for a resumed download: the range of a 206 answer and
// the total of a 416 answer. Only "bytes " or "BYTES " units are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update {

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes START-END/TOTAL" or "bytes START-END/*" (END not below START, TOTAL above END).
std::optional<ContentRange> parse_content_range(std::string_view value);
// "bytes */TOTAL".
std::optional<std::uint64_t> parse_unsatisfied_total(std::string_view value);

// An optional text in the debug form the console lines use: Some("...") or None.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace update
