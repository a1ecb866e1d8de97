/*
 * Turns shortcut text into the key names a listener polls. parse_voice_shortcut splits the text at
 * plus signs and sorts the parts into modifier flags and one main key; watched_keys then expands
 * that result to concrete left and right keys. parse_capture_key handles the single-key form.
 */
#include "shortcuts/key_names.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/logging.hpp"

namespace shortcuts {
namespace {

enum class Modifier { control, shift, alt, meta };

// Matching is case-sensitive, and the side is not kept: LShift means the same as Shift.
std::optional<Modifier> modifier_of(std::string_view part) {
  if (part == "Ctrl" || part == "Control" || part == "LControl" || part == "RControl")
    return Modifier::control;
  if (part == "Shift" || part == "LShift" || part == "RShift") return Modifier::shift;
  if (part == "Alt" || part == "LAlt" || part == "RAlt") return Modifier::alt;
  if (part == "Cmd" || part == "Command" || part == "Meta" || part == "LMeta" || part == "RMeta")
    return Modifier::meta;
  return std::nullopt;
}

}  // namespace

// Shift+V yields LShift, RShift and V, since either side can satisfy a modifier.
std::vector<std::string> watched_keys(const VoiceCombo& combo) {
  std::vector<std::string> keys;
  if (combo.control) keys.insert(keys.end(), {"LControl", "RControl"});
  if (combo.shift) keys.insert(keys.end(), {"LShift", "RShift"});
  if (combo.alt) keys.insert(keys.end(), {"LAlt", "RAlt"});
  if (combo.meta) keys.insert(keys.end(), {"LMeta", "RMeta"});
  keys.push_back(combo.key);
  return keys;
}

std::expected<VoiceCombo, std::string> parse_voice_shortcut(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string_view rest = ascii::trim(text);
  while (true) {
    const auto plus = rest.find('+');
    std::string_view part = ascii::trim(rest.substr(0, plus));
    // Empty parts are dropped, so Shift++V reads as Shift+V, while "Shift+" leaves one part and
    // fails the count below.
    if (!part.empty()) parts.push_back(part);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (parts.size() < 2) {
    return std::unexpected(
        std::string("Voice input shortcut must include at least one modifier and one key (e.g. Shift+V)."));
  }
  VoiceCombo combo;
  bool any_modifier = false;
  for (std::string_view part : parts) {
    // Tested before the key names, so a part such as LShift sets a flag and never becomes the main
    // key.
    if (auto m = modifier_of(part)) {
      any_modifier = true;
      switch (*m) {
        case Modifier::control:
          combo.control = true;
          break;
        case Modifier::shift:
          combo.shift = true;
          break;
        case Modifier::alt:
          combo.alt = true;
          break;
        case Modifier::meta:
          combo.meta = true;
          break;
      }
      continue;
    }
    // A bare digit is stored with the prefix Key. A later key replaces an earlier one, so
    // Shift+1+2 ends with Key2.
    if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') {
      combo.key = fmt::format("Key{}", part[0]);
      continue;
    }
    if (is_key_name(part)) {
      combo.key = std::string(part);
      continue;
    }
    return std::unexpected(fmt::format(
        "Unsupported voice input key {}. Use a modifier+key combo (e.g. Shift+V).", logging::quoted(part)));
  }
  // Reached by input such as Ctrl+Shift: two parts, but both are modifiers.
  if (combo.key.empty()) {
    return std::unexpected(
        std::string("Voice input shortcut must include a non-modifier key (e.g. Shift+V)."));
  }
  if (!any_modifier) {
    return std::unexpected(std::string("Voice input shortcut must include a modifier (Ctrl/Shift/Alt/Cmd)."));
  }
  return combo;
}

// Unlike the voice parser, this does not rewrite a bare digit; the trimmed text must itself be a
// key name.
std::expected<std::string, std::string> parse_capture_key(std::string_view text) {
  const std::string_view key = ascii::trim(text);
  if (!is_key_name(key)) {
    return std::unexpected(
        fmt::format("Unsupported vantrel capture key {}. Use a single key name (e.g. Enter or F9).",
                    logging::quoted(key)));
  }
  return std::string(key);
}

}  // namespace shortcuts
