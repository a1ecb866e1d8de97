// The application context that a program hands to the shell: who it is, which windows it
// has, the content-security policy and the access-control grants. Plain data, built by the
// program once at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shell {

// Who the application is.
struct Identity {
  std::string product_name;  // shown name, e.g. in the banner and the window list
  std::string version;       // "major.minor.patch"
  std::string identifier;    // reverse-DNS identifier; names the per-user config/runtime folders
  std::string description;   // one-line description
};

// One window definition, looked up by label.
struct WindowConfig {
  std::string label;                 // unique label, e.g. "main"
  std::string title;                 // window title
  std::string url = "about:blank";   // start address
  int width = 800;                   // inner width in logical pixels
  int height = 600;                  // inner height in logical pixels
  int min_width = 0;                 // minimum inner width (0: none)
  int min_height = 0;                // minimum inner height (0: none)
  bool resizable = true;             // the user may resize it
  bool visible = true;               // shown when created (hidden ones load their page after the first visible page, within 3 s)
  bool decorations = true;           // title bar and borders drawn
  bool transparent = false;          // transparent window background (needs a compositor)
  bool always_on_top = false;        // kept above other windows
  bool hidden_title = false;         // title text not drawn in the title bar (GTK keeps the title: window lists show it)
  bool create = true;                // created by the shell at start; false: the program creates it
};

// One access-control grant: the listed commands may be called by pages of the listed windows
// whose frame origin is one of the listed origins (exact "scheme://host:port" match).
struct Capability {
  std::string identifier;             // name of the grant, for diagnostics
  std::vector<std::string> windows;   // window labels
  std::vector<std::string> origins;   // e.g. "http://127.0.0.1:3415"
  std::vector<std::string> commands;  // command names, compared exactly
};

// Everything the shell needs to know about the application.
struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;  // policy for the application's own local content
  std::vector<Capability> capabilities;
};

// Normalised origin "scheme://host:port" of an absolute URL (default ports made explicit);
// empty for URLs without a host (about:, file:, data:, blank).
std::string origin_of(const std::string& url);

// Whether the context grants `command` to pages of window `label` at the frame URL `url`.
bool is_allowed(const Context& context, const std::string& label, const std::string& url,
                const std::string& command);

}  // namespace shell
