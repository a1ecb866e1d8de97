// Desktop notifications through the session's notification server, with libnotify. Every
// libnotify call runs on one thread of the layer's own, with its own main context: libnotify
// talks to the server with blocking D-Bus calls, so a stalled server holds that thread and
// never the caller's. The server's signals (an action chosen, a notification closed) arrive
// on that thread too; callers get answers and signals through the callbacks they pass, on
// that thread, and hand them on to wherever they belong.
//
// Titles and bodies are sent escaped (g_markup_escape_text): servers read them as markup.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace shell::notifications {

struct Notification {
  std::string title;
  std::string body;
  std::string icon;  // the app's icon: a themed icon name or a path; empty: none
  // The desktop ID of the sender's entry without ".desktop" (the "desktop-entry" hint), through
  // which servers find its name and icon; empty: none.
  std::string desktop_entry;
  // The buttons offered, (action id, label); "default" is the notification's body itself.
  std::vector<std::pair<std::string, std::string>> actions;
};

struct Shown {
  std::uint32_t id;
  std::string title;
  std::string body;
};

// Both on the notification thread: the user chose an action of notification `id`; the
// notification `id` went away (closed by the user, the server or `close`).
using ActionFn = std::function<void(std::uint32_t id, const std::string& action)>;
using ClosedFn = std::function<void(std::uint32_t id)>;

template <class T>
using Done = std::function<void(std::expected<T, std::string>)>;

// Names the program to the server; the first call wins. Call before anything else.
void set_app_name(const std::string& name);

// Shows `n`; `done` gets the server's id. Refused without a server, when actions other than
// "default" are asked of a server that has no "actions" capability, and (at once, on the
// calling thread) for a title over MAX_TITLE_BYTES or a body over MAX_TEXT_BYTES
// (page_limits.hpp).
void show(Notification n, ActionFn on_action, ClosedFn on_closed, Done<std::uint32_t> done);
// Closes a notification this process showed; an unknown id is no error (it is gone already).
void close(std::uint32_t id, Done<void> done);
// The notifications this process showed that are still on screen, oldest first.
void active(Done<std::vector<Shown>> done);
// The server's capabilities ("body", "actions", ...); an error when no server answers.
void capabilities(Done<std::vector<std::string>> done);

}  // namespace shell::notifications
