/*
 * Builds the list of call applications from an embedded JSON file and an environment variable, in
 * that order. The JSON is all or nothing: the first bad entry fails the parse, and load_allowlist
 * then goes on without built-in entries. The variable is read leniently, dropping a bad entry and
 * keeping the rest. Both parsers finish an entry by deriving `patterns` from `identities`, so the
 * two vectors match index by index.
 */
#include "microphone_detection/allowlist.hpp"

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/embedded_file.hpp"
#include "common/try.hpp"
#include "strict_json.hpp"

// load_allowlist passes this same name to EMBEDDED, so the two must change together.
TOVRANE_EMBED_FILE(call_detection_allowlist, "resources/call-detection/allowlist.json");

namespace microphone_detection {
namespace {

using json = nlohmann::json;

constexpr const char* ALLOWLIST_VARIABLE = "TOVRANE_CALL_DETECTION_ALLOWLIST";

// The parts are views into `text`, which must outlive them. Empty parts are kept, and empty text
// gives one empty part. At the limit the last part takes the rest, separators included:
// "a|b|c|d|e" split at '|' with a limit of 4 gives "a", "b", "c" and "d|e".
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t max_parts = SIZE_MAX) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Keeps order and count, so pattern n belongs to identity n; " CallApp " becomes "callapp".
std::vector<std::string> patterns_of(const std::vector<std::string>& identities) {
  std::vector<std::string> patterns;
  patterns.reserve(identities.size());
  for (const auto& identity : identities) patterns.push_back(ascii::lower(ascii::trim(identity)));
  return patterns;
}

// Only presence and type are checked, so an empty string is accepted.
std::expected<std::string, std::string> required_text(const json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!found->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
  return found->get<std::string>();
}

// Adds to `out` without clearing it, so several lists can be gathered in one vector. On an error
// the strings added so far stay there; definition_of then returns the error and drops the whole
// definition.
std::expected<void, std::string> append_patterns(const json& identities, const char* key,
                                                 std::vector<std::string>& out) {
  const auto found = identities.find(key);
  if (found == identities.end()) return {};  // a missing list counts as empty
  if (!found->is_array()) return std::unexpected(fmt::format("field `{}` is not an array", key));
  for (const auto& pattern : *found) {
    if (!pattern.is_string())
      return std::unexpected(fmt::format("field `{}` holds a value that is not a string", key));
    out.push_back(pattern.get<std::string>());
  }
  return {};
}

std::expected<CallApplicationDefinition, std::string> definition_of(const json& entry) {
  if (!entry.is_object()) return std::unexpected(std::string("an entry is not an object"));
  CallApplicationDefinition definition;
  definition.id = TRY(required_text(entry, "id"));
  definition.display_name_key = TRY(required_text(entry, "i18nKey"));
  definition.display_name_en = TRY(required_text(entry, "displayNameEn"));
  definition.display_name_zh = TRY(required_text(entry, "displayNameZh"));
  const auto identities = entry.find("identities");
  if (identities == entry.end()) return std::unexpected(std::string("missing field `identities`"));
  // Without this check a mistyped value would pass as having no lists, because find() on a JSON
  // value that is not an object finds nothing.
  if (!identities->is_object()) return std::unexpected(std::string("field `identities` is not an object"));
  // The three lists run together, so the result no longer tells which list an identity came from.
  // The patterns must be made after the last one is added.
  for (const char* list : {"binary", "bundle", "application"})
    TRY(append_patterns(*identities, list, definition.identities));
  definition.patterns = patterns_of(definition.identities);
  return definition;
}

}  // namespace

std::expected<std::vector<CallApplicationDefinition>, std::string> parse_static_allowlist(
    std::string_view text) {
  // A key given twice is refused wherever it appears.
  const json document = TRY(strict_json::parse(text));
  if (!document.is_array()) return std::unexpected(std::string("the allow-list is not an array"));
  std::vector<CallApplicationDefinition> definitions;
  // The first bad entry ends the parse and discards the definitions already built. An empty array
  // is valid and gives an empty list.
  for (const auto& entry : document) definitions.push_back(TRY(definition_of(entry)));

  return definitions;
}

// For "demo| Demo |DemoZh|demo-bin, Demo.App;bad|Bad" the first entry yields the identities
// "demo-bin" and "Demo.App" with the patterns "demo-bin" and "demo.app". The second has only two
// fields and is dropped. display_name_key stays empty for entries made here.
std::vector<CallApplicationDefinition> parse_env_allowlist(std::string_view value) {
  std::vector<CallApplicationDefinition> definitions;
  for (std::string_view entry : split(value, ';')) {
    const auto fields = split(entry, '|', 4);
    // This also drops the empty part that a trailing ';' leaves behind.
    if (fields.size() < 4) continue;
    CallApplicationDefinition definition;
    definition.id = ascii::trim(fields[0]);
    definition.display_name_en = ascii::trim(fields[1]);
    definition.display_name_zh = ascii::trim(fields[2]);
    for (std::string_view identity : split(fields[3], ',')) {
      // Blank identities are left out, so "a,,b" gives two and a trailing comma adds none.
      if (auto kept = ascii::trim(identity); !kept.empty()) definition.identities.emplace_back(kept);
    }
    // Tested after trimming, so a field of nothing but spaces counts as empty.
    if (definition.id.empty() || definition.display_name_en.empty() || definition.display_name_zh.empty() ||
        definition.identities.empty())
      continue;
    definition.patterns = patterns_of(definition.identities);
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

std::vector<CallApplicationDefinition> load_allowlist() {
  // A parse error is replaced by an empty list and its text is dropped, so the variable's entries
  // still load.
  std::vector<CallApplicationDefinition> definitions =
      parse_static_allowlist(EMBEDDED(call_detection_allowlist))
          .value_or(std::vector<CallApplicationDefinition>{});
  const char* value = g_getenv(ALLOWLIST_VARIABLE);
  // Text that is not valid UTF-8 makes the whole variable ignored, not just the entry that holds
  // it. The -1 tells GLib that the string ends at its null byte.
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return definitions;
  // Appended after the built-in entries, which keeps those first in the order of precedence.
  for (auto& extra : parse_env_allowlist(value)) definitions.push_back(std::move(extra));
  return definitions;
}

}  // namespace microphone_detection
