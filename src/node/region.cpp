/*
 * Reduces a free-form region word to one of three fixed codes and picks the word to use: the
 * environment's first, then the build default. A word that is set but not recognised still wins
 * over the default and ends as "intl".
 */
#include "node/region.hpp"

#include <cstdint>
#include <cstdlib>

#include "base/utf8.hpp"

namespace node::region {

bool is_valid_utf8(std::string_view text) {
  return utf8::is_valid(text);
}

std::string_view normalize_region(std::string_view word) {
  // Bytes that are not valid UTF-8 skip the trimming; they cannot equal a known ASCII word, so
  // they end as "intl".
  std::string_view trimmed = is_valid_utf8(word) ? utf8::trim_white_space(word) : word;
  if (trimmed.empty()) return "intl";
  // Only this local copy is changed; the results are string literals, so the returned view
  // outlives it.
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
  std::string_view trimmed = utf8::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view effective_region() {
  if (auto value = optional_nonempty_env("TOVRANE_REGION")) return region::normalize_region(*value);
  std::string_view fallback = utf8::trim_white_space(region::BUILD_DEFAULT_REGION);
  if (!fallback.empty()) return region::normalize_region(fallback);
  return "intl";
}

}  // namespace node
