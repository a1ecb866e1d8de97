// Small text helpers: Unicode white-space trimming and lossy UTF-8 decoding (over common/utf8.hpp),
// the strict unsigned number parser, line splitting and duration formatting. The program and the
// meeting helper's supervisor both trim and decode through these, so one text reads alike in both.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Removes Unicode white space (the White_Space property) from both ends / the end of valid UTF-8;
// text that is not valid UTF-8 is left as it is.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// `bytes` as valid UTF-8: each byte that starts no well-formed sequence becomes one U+FFFD of its
// own (as GLib's g_utf8_make_valid does), so the replaced text keeps one mark per bad byte.
std::string lossy_utf8(std::string_view bytes);

// Digits only, with at most one leading "+"; no empty text, no sign alone, no overflow.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits into lines at "\n", dropping one "\r" before it; a final empty piece is not a line.
std::vector<std::string_view> lines(std::string_view s);

// A duration with two decimals and the largest unit in which it is at least 1: "1.23s",
// "45.00ms", "3.10µs", "12.00ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace text
