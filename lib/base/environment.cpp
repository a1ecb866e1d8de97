/*
 * Turns an environment variable into trimmed, valid UTF-8 text or none; validity is checked before
 * trimming, so the trimming works on well-formed text.
 */
#include "base/environment.hpp"

#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"

namespace environment {

std::optional<std::string> optional_nonempty_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!utf8::is_valid(value)) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace environment
