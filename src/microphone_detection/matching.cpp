/*
 * Filters raw audio-input users and turns the remaining ones into calls. match_calls passes each
 * use through is_monitor_source, then is_own_process, then match, and a use that fails a step is
 * dropped without reaching the next. Names are compared as trimmed, lower-case copies, both whole
 * and by last path part, while patterns are taken as they stand. Nothing is kept between calls, so
 * the result depends on the arguments alone.
 */
#include "microphone_detection/matching.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace microphone_detection {
namespace {

// Compared for equality with the lowered name or its last path part, so entries must be in lower
// case.
constexpr std::array<std::string_view, 5> OWN_PROCESS_NAMES = {
    "webkitnetworkprocess", "msedgewebview2.exe", "webcontent", "webkitwebprocess", "webkitcompositor"};
// Searched anywhere in the lowered name, so a directory counts too: "/opt/Tovrane/helper" is taken
// as our own.
constexpr std::string_view PRODUCT_WORD = "tovrane";

std::string trimmed_lower(std::string_view text) {
  return ascii::lower(ascii::trim(text));
}

// Either slash separates, so "c:\apps\zoom.exe" gives "zoom.exe". The result is a view into the
// argument, which must outlive it.
std::string_view base_of(std::string_view value) {
  const auto slash = value.find_last_of("/\\");
  return slash == std::string_view::npos ? value : value.substr(slash + 1);
}

std::array<const std::optional<std::string>*, 3> names_of(const RawMicrophoneUse& use) {
  return {&use.executable_name, &use.bundle_id, &use.application_name};
}

// `pattern` and `value` are trimmed and in lower case; `base` is the value's last path part.
bool matches(std::string_view pattern, std::string_view value, std::string_view base) {
  if (pattern.empty()) return false;
  // A trailing star makes a prefix: "zoom*" matches "/usr/bin/zoom.real" through its base
  // "zoom.real". A lone "*" leaves an empty prefix and matches every value.
  if (pattern.back() == '*') {
    const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
    return value.starts_with(prefix) || base.starts_with(prefix);
  }
  return value == pattern || base == pattern;
}

// Definition order outranks name order: an earlier definition hit by the application name beats a
// later one hit by the executable name. The returned pointer points into `definitions`.
const CallApplicationDefinition* match(const RawMicrophoneUse& use,
                                       const std::vector<CallApplicationDefinition>& definitions) {
  // Each name is lowered once for all the patterns it meets.
  std::array<std::optional<std::string>, 3> values;
  const auto names = names_of(use);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (*names[i]) values[i] = trimmed_lower(**names[i]);
  for (const auto& definition : definitions) {
    for (const auto& value : values) {
      if (!value) continue;
      const std::string_view base = base_of(*value);
      for (const auto& pattern : definition.patterns)
        if (matches(pattern, *value, base)) return &definition;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json to_json(const DetectedCall& call) {
  nlohmann::ordered_json out;
  out["callKey"] = call.call_key;
  out["applicationId"] = call.application_id;
  out["displayNameKey"] = call.display_name_key;
  out["displayNameEn"] = call.display_name_en;
  out["displayNameZh"] = call.display_name_zh;
  out["allowlisted"] = call.allowlisted;
  out["pid"] = call.pid;
  out["source"] = call.source;
  return out;
}

bool is_monitor_source(std::string_view source) {
  return trimmed_lower(source).ends_with(".monitor");
}

bool is_own_process(const std::optional<std::string>& executable_name,
                    const std::optional<std::string>& bundle_id,
                    const std::optional<std::string>& application_name, std::int32_t pid,
                    std::int32_t own_pid) {
  // Pid 0 is the default of a use whose pid was not set, so it identifies nobody.
  if (pid != 0 && pid == own_pid) return true;
  for (const auto* name : {&executable_name, &bundle_id, &application_name}) {
    if (!*name) continue;
    const std::string value = trimmed_lower(**name);
    const std::string_view base = base_of(value);
    if (value.find(PRODUCT_WORD) != std::string::npos || base.find(PRODUCT_WORD) != std::string_view::npos)
      return true;
    for (std::string_view own : OWN_PROCESS_NAMES)
      if (value == own || base == own) return true;
  }
  return false;
}

std::vector<DetectedCall> match_calls(const std::vector<RawMicrophoneUse>& uses,
                                      const std::vector<CallApplicationDefinition>& definitions,
                                      std::int32_t own_pid) {
  std::vector<DetectedCall> calls;
  std::set<std::string> keys;
  for (const auto& use : uses) {
    if (is_monitor_source(use.source)) continue;
    if (is_own_process(use.executable_name, use.bundle_id, use.application_name, use.pid, own_pid)) continue;
    const CallApplicationDefinition* definition = match(use, definitions);
    if (definition == nullptr) continue;
    std::string key = fmt::format("{}:{}", definition->id, use.pid);
    // Two streams of one process under the same definition share a key, such as "zoom:4120"; the
    // first one's source is kept.
    if (!keys.insert(key).second) continue;
    // Trimmed but not lowered, so the reported source keeps its case; a blank one becomes
    // "unknown".
    const std::string_view source = ascii::trim(use.source);
    calls.push_back(DetectedCall{std::move(key), definition->id, definition->display_name_key,
                                 definition->display_name_en, definition->display_name_zh, true,
                                 static_cast<std::uint32_t>(use.pid),
                                 std::string(source.empty() ? std::string_view("unknown") : source)});
  }
  return calls;
}

}  // namespace microphone_detection
