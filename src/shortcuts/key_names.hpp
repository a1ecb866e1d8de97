// The key names the pages may use in shortcuts, the X11 keysyms each one stands for, and the
// parsing of the voice-input shortcut ("Shift+V") and of the screen-capture key ("F9") with
// their rejection texts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shortcuts {

// Whether `name` is one of the 111 key names (exact, case-sensitive).
bool is_key_name(std::string_view name);

// The keysyms that count as the key `name` being down (empty for an unknown name). Some names
// stand for several keysyms: RAlt is Alt_R or ISO_Level3_Shift (AltGr), whichever the layout has.
std::span<const std::uint32_t> keysyms_of(std::string_view name);

struct VoiceCombo {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
  std::string key;  // a key name
};

// The key names that must be watched to tell whether `combo` is down.
std::vector<std::string> watched_keys(const VoiceCombo& combo);

// Parses a voice-input shortcut; the error is the page's rejection text.
std::expected<VoiceCombo, std::string> parse_voice_shortcut(std::string_view text);

// Parses a screen-capture key: exactly one key name after trimming.
std::expected<std::string, std::string> parse_capture_key(std::string_view text);

// The rejection when the keyboard state cannot be read.
inline constexpr std::string_view ACCESSIBILITY_REQUIRED =
    "Accessibility permission is required for the global capture shortcut. Enable Tovrane under System "
    "Settings \u2192 Privacy & Security \u2192 Accessibility.";

}  // namespace shortcuts
