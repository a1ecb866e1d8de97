// The desktop entry through which the desktop hands URLs of the app's schemes to this
// program: "<identifier>.desktop" in the user's applications folder.
//
// The program's path goes into the Exec key as the Desktop Entry rules say: as it is when it
// holds no reserved character, else quoted as one argument (with '"', '`', '$' and '\' escaped
// inside the quotes); '%' doubled; then escaped as a string value ('\', newline, tab and
// carriage return). A path that an entry cannot
// carry (not UTF-8, other control characters) or that the desktop's own loader (GLib) would
// not launch gets no entry. Entries this program writes carry a marker key; an entry without
// it (edited by hand, or someone else's) is never overwritten or removed.
//
// An entry in the user's folder has the desktop ID of the installed one and hides it from
// the desktop. So where the installed entry already starts this program for its schemes, the
// program writes none (and takes back one it wrote before). An entry for the links only (a
// program run from its build tree) is never written over an installed program's: neither where
// the system's data folders hold an entry of the ID, nor over the listed entry an installed
// program wrote for itself in the user's folder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace shell::plugins {

// The system's data folders the desktop reads entries from, highest precedence first
// (XDG_DATA_DIRS).
std::vector<std::string> desktop_data_dirs();

// The marker key of entries this program writes: "X-<product name's letters and digits>-Generated".
std::string desktop_entry_marker(const Identity& identity);

// How the entry presents the program in the desktop's menus.
struct EntryLook {
  std::string icon;     // the Icon key: an icon name or an absolute path; empty: none
  bool listed = false;  // shown in menus, in the identity's categories; otherwise NoDisplay (an
                        // entry for the links only)
};

// The text of the entry for `program` handling `schemes`; an error text when the path cannot
// be expressed or would not be launched.
std::expected<std::string, std::string> desktop_entry_text(const Identity& identity,
                                                           const std::vector<std::string>& schemes,
                                                           const std::string& program,
                                                           const EntryLook& look = {});

enum class DesktopEntryOutcome {
  Written,    // the entry was missing or ours and out of date, and has been written
  Unchanged,  // the entry already says this
  LeftAlone,  // an entry that is not ours is there; it was not touched
  Deferred,   // an entry for the links only, not written: an installed program's entry has the ID
              // (one of ours for the links only that would hide it is removed)
};

// Installs the entry into `folder` (made when missing). An error text when the entry could
// not be made or written; LeftAlone comes with the reason in `why`. `data_dirs`: the system's
// data folders, highest precedence first (default: the desktop's, XDG_DATA_DIRS).
std::expected<DesktopEntryOutcome, std::string> install_desktop_entry(
    const std::string& folder, const Identity& identity, const std::vector<std::string>& schemes,
    const std::string& program, const EntryLook& look = {}, std::string* why = nullptr,
    const std::optional<std::vector<std::string>>& data_dirs = std::nullopt);

enum class RemovalOutcome {
  Removed,    // our entry was there and is gone
  Missing,    // there was none
  LeftAlone,  // an entry that is not ours is there; it was not touched
};

// Removes our entry from `folder`. An error text when it could not be removed; LeftAlone comes
// with the reason in `why`.
std::expected<RemovalOutcome, std::string> remove_desktop_entry(const std::string& folder,
                                                                const Identity& identity,
                                                                const std::vector<std::string>& schemes,
                                                                std::string* why = nullptr);

// The entry "<identifier>.desktop" that the desktop finds first in the system's data folders
// `data_dirs` (highest precedence first, as XDG_DATA_DIRS lists them), when it starts `program`
// (the same file, whatever path its Exec key takes to it) and handles every scheme of `schemes`:
// its path. None when the first such entry is hidden, starts another program or lacks a scheme.
std::optional<std::string> installed_desktop_entry(const Identity& identity,
                                                   const std::vector<std::string>& schemes,
                                                   const std::string& program,
                                                   const std::vector<std::string>& data_dirs);

enum class DefaultHandlerOutcome {
  MadeDefault,     // no default was set: the entry is the default now
  AlreadyDefault,  // the user's settings already name the entry
  OtherDefault,    // another handler is the default; it was left as it is
};

// How the error of claim_default_handler begins when GIO does not list the entry (yet).
inline constexpr std::string_view NOT_LISTED = "the desktop does not list the entry";

// Makes the entry "<identifier>.desktop" (installed beforehand) the default handler of the
// scheme through GIO (the user's mimeapps.list), unless another handler is the default: a
// choice the user or another program made is never replaced. OtherDefault names that handler in
// `other`. An error text when GIO does not know the entry or cannot write the setting.
std::expected<DefaultHandlerOutcome, std::string> claim_default_handler(const Identity& identity,
                                                                        const std::string& scheme,
                                                                        std::string* other = nullptr);

}  // namespace shell::plugins
