// The application context that a program hands to the shell: who it is, which windows it
// has, the content-security policy and the access-control grants. Plain data, built by the
// program once at start.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Who the application is.
struct Identity {
  std::string product_name;  // shown name, e.g. in the banner and the window list
  std::string version;       // "major.minor.patch"
  std::string identifier;    // reverse-DNS identifier; names the per-user config/runtime folders
  std::string description;   // one-line description
  std::string categories;    // the desktop menus' categories, as an entry's Categories key ("Office;")
};

// One window definition, looked up by label.
struct WindowConfig {
  std::string label;                // unique label, e.g. "main"
  std::string title;                // window title
  std::string url = "about:blank";  // start address
  int width = 800;                  // inner width in logical pixels
  int height = 600;                 // inner height in logical pixels
  int min_width = 0;                // minimum inner width (0: none)
  int min_height = 0;               // minimum inner height (0: none)
  bool resizable = true;            // the user may resize it
  bool visible =
      true;  // shown when created (hidden ones load their page after the first visible page, within 3 s)
  bool decorations = true;     // title bar and borders drawn
  bool transparent = false;    // transparent window background (needs a compositor)
  bool always_on_top = false;  // kept above other windows
  bool hidden_title =
      false;           // title text not drawn in the title bar (GTK keeps the title: window lists show it)
  bool create = true;  // created by the shell at start; false: the program creates it
};

// The shell's own page operation that delivers events to a page (the page-side `listen`). It
// is granted like a command, in a capability's `commands`: a document receives events only
// when its origin is granted this operation in its window.
inline constexpr std::string_view LISTEN_OPERATION = "event|listen";

// One access-control grant: the listed commands may be called by documents in the listed
// windows whose security origin is one of the listed origins (exact "scheme://host:port"
// match). A document's security origin is the one it was created with, not the address its
// frame shows later; an opaque origin (a sandboxed frame) is never granted.
struct Capability {
  std::string identifier;             // name of the grant, for diagnostics
  std::vector<std::string> windows;   // window labels
  std::vector<std::string> origins;   // e.g. "http://127.0.0.1:3415"
  std::vector<std::string> commands;  // command names and shell operations, compared exactly
};

// Everything the shell needs to know about the application.
struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;  // policy for the application's own local content
  std::vector<Capability> capabilities;
  // Where the shell's file-system operations may act: patterns of absolute paths, each a
  // folder followed by "/**" (it and everything below it), or an exact path. Variables at the
  // start name folders: $HOME, $DESKTOP, $DOWNLOAD, $DOCUMENT, $APPDATA (the program's data
  // folder), $TEMP, $RESOURCE. Empty: no file-system operation is allowed.
  std::vector<std::string> file_scope;
  // The application's icon, PNG bytes: the default icon of every window and dialog (title bars,
  // task lists, window switchers) and the picture apps use for their own tray icon. Empty: none.
  std::string default_window_icon_png;
  // Events that carry a whole state and are sent again and again: such an event goes only to
  // documents known to listen to it (one missed while a listener's notice is on its way is
  // replaced by the next). Every other event goes to every granted document, so none is lost.
  std::vector<std::string> restated_events;
};

// Whether `label` can name a window: non-empty UTF-8 of at most MAX_LABEL_BYTES
// (shell/page_limits.hpp) without control characters (U+0000 to U+001F, U+007F to U+009F). Labels are
// compared whole wherever they are kept or looked up; a NUL or a line break in one would let it pass for
// another label in C strings and logs.
bool is_valid_label(std::string_view label);

// Normalised origin "scheme://host:port" of an absolute URL (default ports made explicit);
// empty for URLs without a host (about:, file:, data:, blank).
std::string origin_of(const std::string& url);

// Normalised form of a serialised security origin as a document reports it (`self.origin`,
// e.g. "http://127.0.0.1:3415"): "scheme://host:port" with the default port made explicit;
// empty for an opaque origin ("null") and for anything that is not a bare origin (a path,
// a query, user information).
std::string normalize_origin(const std::string& origin);

// The access grants of a context, resolved once: per window label and security origin, the
// commands and operations its documents may call. The shell decides every page call with it.
class Grants {
 public:
  Grants() = default;
  explicit Grants(const Context& context);
  // Whether `command` is granted to a document of window `label` whose security origin is
  // `origin` (serialised, as the document reports it; normalised here).
  bool allows(const std::string& label, const std::string& origin, std::string_view command) const;

 private:
  std::map<std::string, std::map<std::string, std::set<std::string, std::less<>>, std::less<>>, std::less<>>
      grants_;
};

}  // namespace shell
