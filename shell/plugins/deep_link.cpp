// Deep links: registers the app as the desktop's handler of its URL schemes with a desktop
// entry (desktop_entry.hpp), and remembers a scheme URL passed on the command line.
//
// The link this launch was started with stays the current one until the page has read it, so
// that a page that listens for links before it asks for the current one still gets it. A link a
// later launch hands over becomes the current one when it is sent to the target window's page
// (once the launch's own link has been read). Until a page there listens for links (the window shows its
// loading page, or its page is still starting) every link is held, the current one left as it was, and the
// held links go to the page in the order they came once it listens: none is lost and none skipped.
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>

#include "desktop_entry.hpp"
#include "shell/internal/plugin_util.hpp"
#include "common/gobject_ref.hpp"
#include "common/source_id.hpp"
#include "shell/plugins.hpp"
#include "common/own_executable.hpp"

namespace shell::plugins {

namespace {

std::mutex CURRENT_MUTEX;
std::string CURRENT;
// The current link is this launch's own and the page has not read it yet; the last link sent to
// the page meanwhile takes its place once it has.
bool CURRENT_UNREAD = false;
std::optional<std::string> SENT_WHILE_UNREAD;
std::vector<std::string> SCHEMES;  // set once, when the plug-in is built
std::string TARGET_WINDOW;
// Links waiting for a page of the target window that listens for them (main thread). Each is
// one launch of this user; the bound only keeps a flood of launches from filling the memory.
std::deque<std::string> HELD;
constexpr std::size_t MAX_HELD = 64;

// The first argument that is a URL of one of our schemes. Schemes are case-insensitive
// ("TOVRANE://x" is a link of "tovrane"); the link is handed on with its scheme in lower case,
// the rest as it came.
std::optional<std::string> deep_link_in(const std::vector<std::string>& argv, std::size_t from) {
  for (std::size_t i = from; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    for (const auto& scheme : SCHEMES) {
      if (arg.size() <= scheme.size() || arg[scheme.size()] != ':' ||
          g_ascii_strncasecmp(arg.c_str(), scheme.c_str(), scheme.size()) != 0)
        continue;
      g_autofree gchar* lower = g_ascii_strdown(scheme.c_str(), static_cast<gssize>(scheme.size()));
      return lower + arg.substr(scheme.size());
    }
  }
  return std::nullopt;
}

// How long a claim waits for GIO to list an entry that was just written.
constexpr guint LISTING_WAIT_MS = 15000;

// Claims the default of each scheme. GIO learns of a new entry through a file monitor, so an
// entry written a moment ago may not be listed yet: then the claim is made again each time the
// desktop's list of entries changes, until it is listed or the wait is over.
class DefaultClaim {
 public:
  static void start(const Identity& identity, std::vector<std::string> schemes,
                    sys::Ref<GAppInfoMonitor> monitor) {
    auto* claim = new DefaultClaim(identity, std::move(schemes), std::move(monitor));
    if (claim->attempt(false)) {
      delete claim;
      return;
    }
    claim->changed_ =
        g_signal_connect_swapped(claim->monitor_.get(), "changed", G_CALLBACK(+[](DefaultClaim* self) {
                                   if (self->attempt(false)) delete self;
                                 }),
                                 claim);
    claim->timeout_.reset(g_timeout_add(
        LISTING_WAIT_MS,
        [](gpointer data) {
          auto* self = static_cast<DefaultClaim*>(data);
          self->timeout_.release();
          self->attempt(true);
          delete self;
          return G_SOURCE_REMOVE;
        },
        claim));
  }

 private:
  DefaultClaim(const Identity& identity, std::vector<std::string> schemes, sys::Ref<GAppInfoMonitor> monitor)
      : identity_(identity), schemes_(std::move(schemes)), monitor_(std::move(monitor)) {}
  ~DefaultClaim() {
    if (changed_ != 0) g_signal_handler_disconnect(monitor_.get(), changed_);
    timeout_.reset();
  }

  // Claims what is still unclaimed; true when nothing is left to wait for. Other failures, and
  // an entry still unlisted at the `last` attempt, are warnings.
  bool attempt(bool last) {
    std::vector<std::string> unlisted;
    for (const auto& scheme : schemes_) {
      // Another default (the user's choice) is kept without a word.
      const auto claimed = claim_default_handler(identity_, scheme);
      if (claimed) continue;
      if (!last && claimed.error().starts_with(NOT_LISTED)) {
        unlisted.push_back(scheme);
        continue;
      }
      warn(fmt::format("Links of {}: are not handed to this program: {}", scheme, claimed.error()));
    }
    schemes_ = std::move(unlisted);
    return schemes_.empty();
  }

  Identity identity_;
  std::vector<std::string> schemes_;
  sys::Ref<GAppInfoMonitor> monitor_;
  gulong changed_ = 0;
  sys::SourceId timeout_;
};

// Makes this program the desktop's handler of `schemes`: through the installed entry where
// that names it, otherwise through an entry of its own; and the default where none is set.
// Problems are warnings: the program runs as well without the handler.
void register_scheme_handler(const AppHandle& app, const std::vector<std::string>& schemes) {
  // Taken before the entry is written, so that no change of the list is missed.
  sys::Ref<GAppInfoMonitor> monitor(g_app_info_monitor_get());
  const auto& executable = sys::own_executable();
  if (!executable) return;  // unknown
  const std::string program = executable->string();
  const Identity& identity = app.context().identity;
  const std::string folder = std::string(g_get_user_data_dir()) + "/applications";
  const std::string user_entry = fmt::format("{}/{}.desktop", folder, identity.identifier);
  std::string why;
  if (installed_desktop_entry(identity, schemes, program, desktop_data_dirs())) {
    // The installed entry has the same desktop ID: an entry of ours in the user's folder (an
    // earlier version wrote one at every start) would hide it, icon and menu item with it.
    const auto removed = remove_desktop_entry(folder, identity, schemes, &why);
    if (!removed) warn(fmt::format("Desktop entry {} not removed: {}", quoted(user_entry), removed.error()));
  } else {
    // Run from an install folder, the program's own entry stands in for the installed one: in
    // the menus, with the icon. From a build tree it serves the links only.
    EntryLook look;
    if (app.install_prefix()) look = {.icon = app.desktop_icon(), .listed = true};
    const auto outcome = install_desktop_entry(folder, identity, schemes, program, look, &why);
    if (!outcome) {
      warn(fmt::format("Desktop entry not written: {}", outcome.error()));
      return;
    }
    if (*outcome == DesktopEntryOutcome::LeftAlone) {
      warn(fmt::format("Desktop entry {} left as it is: {}", quoted(user_entry), why));
      return;
    }
  }
  // An entry alone makes no default: openers ask the desktop's settings which entry handles a
  // scheme. Claimed only where nothing else is the default.
  DefaultClaim::start(identity, schemes, std::move(monitor));
}

void make_current(const std::string& url) {
  std::lock_guard lock(CURRENT_MUTEX);
  if (CURRENT_UNREAD)
    SENT_WHILE_UNREAD = url;
  else
    CURRENT = url;
}

// Sends the held links, oldest first, while the target window's page listens for them.
void send_held(detail::Core& core) {
  const AppHandle app = core.handle();
  while (!HELD.empty() && core.hears(TARGET_WINDOW, DEEP_LINK_EVENT)) {
    const std::string url = std::move(HELD.front());
    HELD.pop_front();
    make_current(url);
    app.emit_to(TARGET_WINDOW, DEEP_LINK_EVENT, Json::array({url}));
  }
}

}  // namespace

std::string current_deep_link() {
  std::lock_guard lock(CURRENT_MUTEX);
  std::string current = CURRENT;
  if (CURRENT_UNREAD) {
    CURRENT_UNREAD = false;
    if (SENT_WHILE_UNREAD) CURRENT = *std::exchange(SENT_WHILE_UNREAD, std::nullopt);
  }
  return current;
}

bool deep_links_can_take(const std::vector<std::string>& argv) {
  return TARGET_WINDOW.empty() || !deep_link_in(argv, 0) || HELD.size() < MAX_HELD;
}

void deliver_deep_links(const AppHandle& app, const std::vector<std::string>& argv) {
  const auto url = deep_link_in(argv, 0);
  if (!url) return;
  const auto core = detail::core_of(app);
  if (TARGET_WINDOW.empty() || !core) {
    make_current(*url);
    return;
  }
  // The single-instance plug-in refused such a launch before acknowledging it.
  if (HELD.size() >= MAX_HELD) {
    warn(fmt::format("A link was dropped: {} links already wait for the page", MAX_HELD));
    return;
  }
  HELD.push_back(*url);
  send_held(*core);
}

Plugin deep_link(std::vector<std::string> schemes, std::vector<std::string> argv, std::string target_window) {
  Plugin plugin;
  plugin.name = "deep-link";
  SCHEMES = std::move(schemes);
  TARGET_WINDOW = std::move(target_window);
  plugin.on_build = [argv = std::move(argv)](AppHandle& app) -> std::expected<void, std::string> {
    if (auto url = deep_link_in(argv, 1)) {
      std::lock_guard lock(CURRENT_MUTEX);
      CURRENT = *url;
      CURRENT_UNREAD = true;
    }
    register_scheme_handler(app, SCHEMES);
    if (auto core = detail::core_of(app); core && !TARGET_WINDOW.empty()) {
      core->listening_hooks.push_back([](detail::Core& core, const std::string& label) {
        if (label == TARGET_WINDOW) send_held(core);
      });
    }
    return {};
  };
  return plugin;
}

}  // namespace shell::plugins
