// The desktop entry through which the desktop hands URLs of the app's schemes to this
// program: "<identifier>.desktop" in the user's applications folder.
//
// The program's path goes into the Exec key as the Desktop Entry rules say: as it is when it
// holds no reserved character, else quoted as one argument (with '"', '`', '$' and '\' escaped
// inside the quotes); '%' doubled; then escaped as a string value ('\', newline, tab and
// carriage return). A path that an entry cannot
// carry (not UTF-8, other control characters) or that the desktop's own loader (GLib) would
// not launch gets no entry. Entries this program writes carry a marker key; an entry without
// it (edited by hand, or someone else's) is never overwritten.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/context.hpp"

namespace shell::plugins {

// The marker key of entries this program writes: "X-<product name's letters and digits>-Generated".
std::string desktop_entry_marker(const Identity& identity);

// The text of the entry for `program` handling `schemes`; an error text when the path cannot
// be expressed or would not be launched.
std::expected<std::string, std::string> desktop_entry_text(const Identity& identity,
                                                           const std::vector<std::string>& schemes,
                                                           const std::string& program);

enum class DesktopEntryOutcome {
  Written,    // the entry was missing or ours and out of date, and has been written
  Unchanged,  // the entry already says this
  LeftAlone,  // an entry that is not ours is there; it was not touched
};

// Installs the entry into `folder` (made when missing). An error text when the entry could
// not be made or written; LeftAlone comes with the reason in `why`.
std::expected<DesktopEntryOutcome, std::string> install_desktop_entry(const std::string& folder,
                                                                      const Identity& identity,
                                                                      const std::vector<std::string>& schemes,
                                                                      const std::string& program,
                                                                      std::string* why = nullptr);

enum class DefaultHandlerOutcome {
  MadeDefault,     // no default was set: the entry is the default now
  AlreadyDefault,  // the user's settings already name the entry
  OtherDefault,    // another handler is the default; it was left as it is
};

// Makes the entry "<identifier>.desktop" (installed beforehand) the default handler of the
// scheme through GIO (the user's mimeapps.list), unless another handler is the default: a
// choice the user or another program made is never replaced. OtherDefault names that handler in
// `other`. An error text when GIO does not know the entry or cannot write the setting.
std::expected<DefaultHandlerOutcome, std::string> claim_default_handler(const Identity& identity,
                                                                        const std::string& scheme,
                                                                        std::string* other = nullptr);

}  // namespace shell::plugins
