// The parsing of the voice-input shortcut ("Shift+V") and of the screen-capture key ("F9") with
// their rejection texts. The key names themselves and their X11 keysyms are the window
// shell's (shell/key_state.hpp), shared with the pages' global shortcuts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/key_state.hpp"

namespace shortcuts {

using shell::keys::is_key_name;
using shell::keys::keysyms_of;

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
    "Accessibility permission is required for the global capture shortcut. Enable Tovrane under System Settings \u2192 Privacy & Security \u2192 Accessibility.";

}  // namespace shortcuts
