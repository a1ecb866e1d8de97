#include "node/region.hpp"

#include <cstdint>
#include <cstdlib>

#include "base/utf8.hpp"

namespace node::region {

namespace {

// Decodes one UTF-8 sequence at `i` of valid text; returns its code point and advances `i`.
char32_t decode_at(std::string_view text, std::size_t& i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Start of the UTF-8 sequence that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  return utf8::is_valid(text);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    std::size_t probe = start;
    if (!is_white_space(decode_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view normalize_region(std::string_view word) {
  std::string_view trimmed = is_valid_utf8(word) ? trim_unicode_whitespace(word) : word;
  if (trimmed.empty()) return "intl";
  std::string lower(trimmed);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower == "cn" || lower == "china" || lower == "cn-cn") return "cn";
  if (lower == "dev" || lower == "local" || lower == "development") return "dev";
  return "intl";
}

}  // namespace node::region

namespace node {

std::optional<std::string> optional_nonempty_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!region::is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = region::trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view effective_region() {
  if (auto value = optional_nonempty_env("TOVRANE_REGION")) return region::normalize_region(*value);
  std::string_view fallback = region::trim_unicode_whitespace(region::BUILD_DEFAULT_REGION);
  if (!fallback.empty()) return region::normalize_region(fallback);
  return "intl";
}

}  // namespace node
