// What a page may send, bounded before any work is done on it, and how page input is shown in
// refusals and log lines. Shared by the UI process and the web-process extension, so both refuse
// the same things with the same text.
#pragma once

#include <climits>
#include <chrono>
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
// A call's whole argument text (its JSON, as the page's serialiser writes it): a larger one is
// refused by the web process before anything is sent, and again by the UI process before it is
// read. Room for the largest arguments pages send: 16 MiB of bytes as numbers, a 64 MiB text.
inline constexpr std::size_t MAX_ARGS_BYTES = 80u << 20;
// Calls whose work waits off the main thread (large arguments being read, heavy operations): past
// this many, further ones are refused until the queue shortens.
inline constexpr std::size_t MAX_WAITING_CALLS = 256;
// Of those, the heavy operations one window may have waiting or running: a window past its share
// is refused while the others' calls go on.
inline constexpr std::size_t MAX_HEAVY_CALLS_PER_WINDOW = 32;
// What one window's heavy operations waiting or running may hold in all, counted by their
// argument texts: a call past it is refused while the others go on.
inline constexpr std::size_t MAX_HEAVY_BYTES_PER_WINDOW = 256u << 20;
// How long a heavy operation holds its window's later ones: one still running then (a file
// system that does not answer) steps aside, and the window's next call starts beside it.
inline constexpr std::chrono::milliseconds HEAVY_TASK_STALL{500};
// How long one heavy operation may run: its caller is then answered with the refusal of
// `task_overrun` and the window's share is freed (what the work makes after that is dropped).
inline constexpr std::chrono::milliseconds HEAVY_TASK_DEADLINE{60'000};
// Texts a page hands on to GTK, X or the notification server, in bytes: window, tray, menu item,
// dialog and notification titles and the labels of a notification's actions;
inline constexpr std::size_t MAX_TITLE_BYTES = 1024;
// tray tooltips, notification bodies and dialog messages;
inline constexpr std::size_t MAX_TEXT_BYTES = 16384;
// addresses a window opens or the desktop's handlers are given.
inline constexpr std::size_t MAX_URL_BYTES = 32768;
// Local paths: the longest the system takes, without its terminating NUL.
inline constexpr std::size_t MAX_PATH_BYTES = PATH_MAX - 1;
// Names and ids a page gives things or picks them by (menu items, action types, tray icons,
// recordings, chats, settings, the kind of a dialog or menu item), shortcuts and short labels.
inline constexpr std::size_t MAX_ID_BYTES = 1024;
// A document a page hands over whole: a file's new contents, a record to keep. Room for the
// largest arguments a call may carry (MAX_ARGS_BYTES).
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 64u << 20;
// Lists and maps of texts a page sends (ids to look for, a notification's data entries).
inline constexpr std::size_t MAX_LIST_ITEMS = 1024;
// A structured record a page hands over to be kept beside its own data: its texts and keys
// together.
inline constexpr std::size_t MAX_RECORD_BYTES = 256u << 10;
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

// A command's name as a refusal shows it: as `shown` shows any page input (every name the
// program and the shell answer is far shorter, so these are shown whole).
inline std::string shown_name(std::string_view command) {
  return shown(command);
}

// The refusal of a call whose argument text is longer than MAX_ARGS_BYTES (the same text from
// both processes).
inline std::string args_too_large(std::string_view command) {
  return "invalid args for command `" + shown_name(command) + "`: the arguments hold more than " +
         std::to_string(MAX_ARGS_BYTES) + " bytes";
}

// The answer of a call whose work ran past its deadline.
inline std::string task_overrun(std::chrono::milliseconds deadline) {
  return "the call did not finish within " + std::to_string(deadline.count()) + " ms";
}

// The refusal of a heavy operation whose window's waiting ones already hold too much.
inline std::string window_queue_bytes_full() {
  return "the calls of this window that are waiting hold more than " +
         std::to_string(MAX_HEAVY_BYTES_PER_WINDOW) + " bytes; try again later";
}

// The refusal of a text argument longer than `max` bytes.
inline std::string text_too_long(std::string_view key, std::size_t max) {
  return "invalid args: `" + std::string(key) + "` is longer than " + std::to_string(max) + " bytes";
}

// The refusals of a bytes argument (an array of numbers 0-255): more than `max` of them, or
// anything else in it.
inline std::string too_many_bytes(std::string_view key, std::size_t max) {
  return "invalid args: `" + std::string(key) + "` holds more than " + std::to_string(max) + " bytes";
}
inline std::string not_bytes(std::string_view key) {
  return "invalid args: `" + std::string(key) + "` must be an array of bytes";
}

// The refusal of a call that its window and origin are not granted (a name too long to be
// granted included), naming the command as `shown_name` shows it. The one place this text is
// made.
inline std::string acl_refusal(std::string_view command) {
  return "Command " + shown_name(command) + " not allowed by ACL";
}

}  // namespace shell
