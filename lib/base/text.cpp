/*
 * Cleans, splits and formats text for display or parsing. The trimming functions and `lines`
 * return views into the caller's buffer, so that buffer must outlive the result.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace text {

std::string_view trim(std::string_view s) {
  if (!utf8::is_valid(s)) return s;
  return utf8::trim_white_space(s);
}

std::string_view trim_end(std::string_view s) {
  if (!utf8::is_valid(s)) return s;
  return utf8::trim_white_space_end(s);
}

std::string lossy_utf8(std::string_view s) {
  return utf8::replace_invalid_bytes(s);
}

// "a\r\n\nb\n" gives "a", "" and "b"; a "\r" at the end of text without "\n" stays.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// The unit is chosen before rounding, so 999999 ns prints as "1000.00µs".
std::string format_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<double>(d.count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

}  // namespace text
