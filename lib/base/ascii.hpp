// Trimming ASCII white space (or another set of ASCII characters) off text; bytes of UTF-8
// sequences are never in the set, so UTF-8 text comes out whole.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

// The white space of C's isspace in the "C" locale.
inline constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
// Spaces and tabs, the blanks of protocol headers.
inline constexpr std::string_view BLANKS = " \t";

inline std::string_view trim_start(std::string_view text, std::string_view set = WHITE_SPACE) {
  const auto first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

inline std::string_view trim_end(std::string_view text, std::string_view set = WHITE_SPACE) {
  const auto last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

inline std::string_view trim(std::string_view text, std::string_view set = WHITE_SPACE) {
  return trim_end(trim_start(text, set), set);
}

// A copy with the ASCII capitals in lower case; other bytes (UTF-8 sequences) as they are.
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `text` in lower case would be `lowered` (itself in lower case), without making the copy.
inline bool lowers_to(std::string_view text, std::string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowered[i]) return false;
  }
  return true;
}

}  // namespace ascii
