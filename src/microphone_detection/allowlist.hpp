// The allow-list of meeting and call applications: the built-in entries (a JSON array built
// into the program), then the entries of TOVRANE_CALL_DETECTION_ALLOWLIST
// ("id|displayNameEn|displayNameZh|identity,identity,...;..."). Earlier entries win.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace microphone_detection {

struct CallApplicationDefinition {
  std::string id;
  std::string display_name_key;
  std::vector<std::string> identities;  // binary, then bundle, then application patterns
  // The identities trimmed and in lower case, as they are compared; made once by the parsers.
  std::vector<std::string> patterns;
  std::string display_name_en;
  std::string display_name_zh;
};

// Parses an allow-list JSON array strictly: a key given twice in one object, a missing or
// mistyped required key is an error.
std::expected<std::vector<CallApplicationDefinition>, std::string> parse_static_allowlist(
    std::string_view json);

// The entries of the environment variable's value; malformed entries are skipped silently.
std::vector<CallApplicationDefinition> parse_env_allowlist(std::string_view value);

// The built-in entries (none when they cannot be parsed), then the variable's.
std::vector<CallApplicationDefinition> load_allowlist();

}  // namespace microphone_detection
