/*
 * Turns free-form region words into one of three fixed codes; the environment's word goes first,
 * then the build's, both through the same mapping.
 */
#include "core/region.hpp"

#include <string>

#include "base/environment.hpp"
#include "common/utf8.hpp"

namespace region {

std::string_view normalize_region(std::string_view word) {
  std::string_view trimmed = utf8::is_valid(word) ? utf8::trim_white_space(word) : word;
  if (trimmed.empty()) return "intl";
  std::string lower(trimmed);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // String literals are returned, not views of the local copy, so the result outlives the call: "
  // CN " gives "cn", "france" gives "intl".
  if (lower == "cn" || lower == "china" || lower == "cn-cn") return "cn";
  if (lower == "dev" || lower == "local" || lower == "development") return "dev";
  return "intl";
}

std::string_view effective_region() {
  if (auto value = environment::optional_nonempty_env("TOVRANE_REGION")) return normalize_region(*value);
  std::string_view fallback = utf8::trim_white_space(BUILD_DEFAULT_REGION);
  if (!fallback.empty()) return normalize_region(fallback);
  return "intl";
}

}  // namespace region
