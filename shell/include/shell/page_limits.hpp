// What a page may send, bounded before any work is done on it, and how page input is shown in
// refusals and log lines. Shared by the UI process and the web-process extension, so both refuse
// the same things with the same text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// Command and operation names: the longest a name can be ("family|operation" and the program's
// command names are far shorter). A longer name is refused by the web process before anything is
// sent, and again by the UI process.
inline constexpr std::size_t MAX_NAME_BYTES = 256;
// Event names a page listens to or emits: as short, and only these characters.
inline constexpr std::size_t MAX_EVENT_NAME_BYTES = 256;
// Window labels.
inline constexpr std::size_t MAX_LABEL_BYTES = 128;
// Calls whose work waits off the main thread (large arguments being read, heavy operations): past
// this many, further ones are refused until the queue shortens.
inline constexpr std::size_t MAX_WAITING_CALLS = 256;
// Page input shown in a refusal or a log line: at most this many bytes of it, then "…".
inline constexpr std::size_t SHOWN_PREFIX_BYTES = 64;

// Whether `name` can name an event: 1 to MAX_EVENT_NAME_BYTES letters, digits and - _ : /.
inline bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_EVENT_NAME_BYTES) return false;
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_' && c != ':' && c != '/') return false;
  }
  return true;
}

// `text` as it may be shown: whole up to SHOWN_PREFIX_BYTES, else its first bytes (cut before a
// UTF-8 continuation byte, so no character is split) followed by "…".
inline std::string shown(std::string_view text) {
  if (text.size() <= SHOWN_PREFIX_BYTES) return std::string(text);
  std::size_t cut = SHOWN_PREFIX_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// The refusal of a call that its window and origin are not granted (a name too long to be
// granted included), naming the command (a name over MAX_NAME_BYTES by its first bytes, as
// `shown` gives them). The one place this text is made.
inline std::string acl_refusal(std::string_view command) {
  const std::string name = command.size() <= MAX_NAME_BYTES ? std::string(command) : shown(command);
  return "Command " + name + " not allowed by ACL";
}

}  // namespace shell
