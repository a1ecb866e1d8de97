// The shell's plug-ins. Each returns a Plugin to register with Builder::plugin, in the order
// the program wants.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell::plugins {

// Called in the first instance when another launch starts: its argv and working folder.
using SecondInstanceFn =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

// One instance per user and home folder: a later launch hands argv and cwd to the first over
// a unix socket in a private (0700) folder named after the identifier, the first of the user's
// runtime folder, /tmp and the home folder's cache that can be trusted (chosen by the uid and
// the canonical home, never by the session's variables), and exits 0; the first hears of each
// launch exactly once. A launch that finds no such folder does not start (exit 1). The listener
// takes one bounded line per connection within a few seconds. The instance holds an instance lock
// in the home folder's cache, taken before any place, and its place's lock until it ends, and
// listens again elsewhere when its socket's folder is removed; a launch that meets a starting or
// an ending instance, or one that is moving, waits for it, 30 s at most in all, and exits 1 with
// a line naming the instance's process id when the instance neither answered nor ended by then.
Plugin single_instance(std::vector<std::string> argv, SecondInstanceFn on_second_instance);
// Whether this process has become the running instance (any thread).
bool holds_single_instance();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
// How long a launch waits in all for the running instance (30 s).
void set_instance_wait(std::chrono::milliseconds wait);
// How long the running instance gives an accepted connection to deliver its line (5 s).
void set_connection_deadline(std::chrono::milliseconds deadline);
// This user's runtime folder ("/run/user/<uid>").
void set_user_runtime_dir(std::string folder);
}  // namespace testing
#endif
// Stops taking launches (closes the listener and removes its socket) when the instance is about
// to end: a launch started now waits for this process to end, then becomes the running instance
// itself. Main thread only.
void release_single_instance();

// URL scheme handler: makes "<identifier>.desktop" the default handler of x-scheme-handler/<scheme>
// (unless the user chose another). Where the installed entry of that ID starts this program for
// the schemes, that one; otherwise one the plug-in writes into ~/.local/share/applications (an
// entry there without our marker key is left alone, with a warning), listed in menus with the
// icon when the program runs from an install folder. Remembers a scheme URL given on the command
// line: the current one until the page has read it, and the first of the links the page hears
// once it listens. A URL that a later launch hands over (through the single-instance plug-in,
// registered before this one) is sent to `target_window`'s page as DEEP_LINK_EVENT with [url],
// and becomes the current one as it is sent (once the launch's own has been read); until a page
// there listens for the event, such URLs are held and then sent in the order they came. Schemes match in any
// case; the URL goes on with its scheme in lower case.
Plugin deep_link(std::vector<std::string> schemes, std::vector<std::string> argv,
                 std::string target_window = {});
inline constexpr const char* DEEP_LINK_EVENT = "deep-link://new-url";
// Whether a later launch's deep link (if any) can be kept until the page takes it (called by the
// single-instance plug-in before it acknowledges the launch, on the main thread).
bool deep_links_can_take(const std::vector<std::string>& argv);
// Takes the deep link among a later launch's arguments (called by the single-instance plug-in,
// on the main thread).
void deliver_deep_links(const AppHandle& app, const std::vector<std::string>& argv);
// The deep link the app was started with until the page has read it, then the last one sent to
// the page; empty when none.
std::string current_deep_link();

// Which parts of a window's state are saved and restored.
struct WindowStateFlags {
  bool size = true, position = true, maximized = true, visible = true, decorations = true, fullscreen = true;
};
// Saves window state to "<config dir>/.window-state.json" on close and exit; restores it when
// a window is created. Windows in `deny` are left alone. Only the keys it knows are kept, in
// a small file written compact; a file that is not a small regular file is ignored.
Plugin window_state(WindowStateFlags flags = {}, std::set<std::string> deny = {});
// For pages: the state file's name; restoring one window's saved state now; saving every
// window's state now. Main thread; an error when the plug-in is not registered.
std::string window_state_file_name();
std::expected<void, std::string> window_state_restore(const AppHandle& app, const std::string& label);
std::expected<void, std::string> window_state_save(const AppHandle& app);

Plugin shell_open();       // opening of addresses from the shell
Plugin opener();           // opening files and URLs with the desktop's handlers
Plugin file_system();      // file operations for pages
Plugin dialog();           // message, open and save dialogs
Plugin notification();     // desktop notifications
Plugin global_shortcut();  // system-wide keyboard shortcuts

// "x11" on an X11 display, "wayland" when only a Wayland display is set, "" when neither.
std::string display_backend();

}  // namespace shell::plugins
