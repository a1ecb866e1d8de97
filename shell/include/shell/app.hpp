// The window shell: windows with web views over GTK 3 + WebKitGTK, page-to-native command
// calls with access control, events to pages, hooks and the run loop. Knows nothing of the
// program that uses it.
//
// Threads: GTK runs on the main thread only. Every AppHandle function may be called from any
// thread; those that touch windows hop to the main thread (and wait for the answer when they
// return one). Hooks and run events are called on the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace shell {

class AppHandle;
namespace detail {
struct Core;
struct CallState;
std::shared_ptr<Core> core_of(const AppHandle& app);  // shell-internal access for plug-ins
}  // namespace detail

using Json = nlohmann::json;                 // key-value maps: keys sorted
using OrderedJson = nlohmann::ordered_json;  // records: keys in the order they were set

// JSON text for the *_serialized forms below, keys in the value's own order, invalid UTF-8
// replaced (the same rule as for `Json` values).
std::string page_json(const OrderedJson& value);

// One-shot answer channel of a page call. Copyable; the first resolve/reject wins, later ones
// are ignored. May be called from any thread. A call never answered is rejected when the last
// copy goes away.
//
// The *_serialized forms take JSON text that is handed to the page as it stands, so the
// producer decides the key order (records in declaration order); `Json` values arrive with
// their keys sorted. The text must be one valid JSON value (invalid text reaches the page as
// null).
class Responder {
 public:
  void resolve(const Json& value) const;                 // fulfil the page's promise with `value`
  void reject(const Json& value) const;                  // reject the page's promise with `value`
  void resolve_serialized(std::string json_text) const;  // fulfil with already-serialised JSON
  void reject_serialized(std::string json_text) const;   // reject with already-serialised JSON
  bool answered() const;                                 // whether resolve or reject already happened

  explicit Responder(std::shared_ptr<detail::CallState> state);

 private:
  std::shared_ptr<detail::CallState> state_;
};

// A page call that passed the access check.
struct Invocation {
  std::string window;   // label of the calling window
  std::string origin;   // security origin of the calling document, normalised (normalize_origin)
  bool main_frame;      // whether the calling document is in the window's top frame
  std::string command;  // command name as sent, every byte of it (a NUL included)
  Json args;            // the argument object (an empty object when the page sent none)
  Responder responder;  // answers the call
};

// The strings of `Invocation::args` (values and keys) are UTF-8 with every byte the page sent,
// NULs included; except that a lone surrogate, which a page can send as an escape ("\udc00",
// as JSON.stringify writes one) but UTF-8 cannot hold, is kept as its three-byte form
// (generalised UTF-8, as in WTF-8), so that the one argument holding it can be refused
// while the rest of the call is judged as usual.
struct LoneSurrogate {
  std::size_t offset;  // where its three bytes begin
  char16_t unit;       // U+D800..U+DFFF
};
// The first lone surrogate of `text`, if any.
std::optional<LoneSurrogate> find_lone_surrogate(std::string_view text);

// Program's command handler: returns true when it knows the command (it then answers through
// the responder, now or later); false makes the shell reject with "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

// Page-load progress of one web view.
struct PageLoadEvent {
  enum class Kind { Started, Finished };
  std::string window;  // label of the window whose web view loads
  std::string url;     // URL being loaded
  Kind kind;
};

// Window events, delivered to the global window-event hook and to per-window listeners.
// Drag*: files dragged in from another application (such drags never reach the page);
// positions are logical pixels in the window.
struct WindowEvent {
  enum class Kind {
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    Moved,
    Resized,
    Shown,
    Hidden,
    DragEnter,
    DragOver,
    DragDrop,
    DragLeave
  };
  std::string window;  // label of the window
  Kind kind;
  int x = 0, y = 0;                // position (Moved; drag position for Drag*)
  int width = 0, height = 0;       // inner size (Resized)
  std::vector<std::string> paths;  // dropped/hovered local paths (DragEnter, DragDrop)
  bool prevent_close = false;      // set by a listener of CloseRequested to keep the window
};

// Run events of the application, delivered to the callback given to App::run.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Reopen, WindowDestroyed };
  Kind kind;
  std::string window;         // label (WindowDestroyed)
  int exit_code = 0;          // requested status (ExitRequested, Exit)
  bool prevent_exit = false;  // set by the callback on ExitRequested to hold the exit back
};

// Download of a web view. Started: `path` is where it will be saved and may be changed; the
// hook returns false to cancel. Finished: `path` is the saved file when known, `success` the
// web view's verdict; the return value is ignored.
struct DownloadEvent {
  enum class Kind { Started, Finished };
  Kind kind;
  std::string window;
  std::string url;
  std::optional<std::string> path;
  bool success = false;
};

using NavigationHook = std::function<bool(const std::string& window, const std::string& url)>;
using DownloadHook = std::function<bool(DownloadEvent&)>;

// When a window's web process ends (a crash, an out-of-memory kill, killed), the shell loads
// the window's page again in a new one: at most RELOAD_LIMIT times within RELOAD_WINDOW; then
// the window shows its error page (ReloadsSpentHook), again at each later end, until the
// program navigates it (an error page that ends as often is given up too).
inline constexpr int RELOAD_LIMIT = 3;
inline constexpr std::chrono::seconds RELOAD_WINDOW{60};

// The address a window loads again after its web process ended, given the page it showed.
using ReloadHook = std::function<std::string(const std::string& window, const std::string& shown)>;
// Told that a window's web process kept ending and its page is not loaded again, and again at
// each later end of the process that shows what the hook showed: shows the window's error page.
using ReloadsSpentHook = std::function<void(const std::string& window)>;

// Extras for one web-view window beyond its WindowConfig.
struct WebviewOptions {
  std::vector<std::string> init_scripts;  // run at document start in every frame
  NavigationHook on_navigation;           // may refuse a navigation (return false)
  DownloadHook on_download;               // sees downloads of this web view
  ReloadHook reload_address;              // unset: the page the window showed
  ReloadsSpentHook on_reloads_spent;      // unset: the window stays blank
};

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Replaces RELOAD_WINDOW.
void set_reload_window(std::chrono::milliseconds window);
}  // namespace testing
#endif

// Copyable, thread-safe handle on the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::Core> core);

  const Context& context() const;  // the context the app was built from
  std::optional<WindowConfig> window_config(const std::string& label) const;  // a window definition by label

  void emit(const std::string& event, const Json& payload) const;  // event to every window's page
  void emit_to(const std::string& label, const std::string& event,
               const Json& payload) const;  // event to one window's page
  // The same with an already-serialised JSON payload, delivered as it stands (key order kept).
  void emit_serialized(const std::string& event, std::string json_payload) const;
  void emit_to_serialized(const std::string& label, const std::string& event, std::string json_payload) const;
  // Whether emitting the restated `event` now would reach no page: none heard it when it was
  // last sent and none has come to listen since. If so, `wake` is called once, on the main
  // thread, when a page may have come to listen (it replaces the one given before for the same
  // event). Any thread.
  bool unheard(const std::string& event, std::function<void()> wake) const;
  void eval(const std::string& label, const std::string& script) const;  // run script in a window's top frame
  // Runs script in a window's top frame and hands its JSON-converted result (or the error
  // text) to `done` on the main thread.
  void eval_result(const std::string& label, const std::string& script,
                   std::function<void(std::expected<Json, std::string>)> done) const;

  void run_on_main(std::function<void()> fn) const;  // run fn on the main thread (inline when already there)
  void request_exit(int code) const;                 // ask to exit: ExitRequested (preventable), then Exit
  static bool on_main_thread();                      // whether the caller is the GTK main thread

  // Creates a web-view window from `config`; fails when the label exists or GTK refuses.
  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 WebviewOptions options = {}) const;
  std::vector<std::string> window_labels() const;                        // labels of existing windows
  bool window_exists(const std::string& label) const;                    // whether the window exists
  std::optional<bool> window_visible(const std::string& label) const;    // visible; nullopt when missing
  std::optional<bool> window_minimized(const std::string& label) const;  // iconified; nullopt when missing
  bool show_window(const std::string& label) const;   // show and deiconify; false when missing
  bool hide_window(const std::string& label) const;   // hide; false when missing
  bool focus_window(const std::string& label) const;  // present and focus; false when missing
  bool close_window(const std::string& label) const;  // destroy the window; false when missing
  bool navigate(const std::string& label, const std::string& url) const;  // load url; false when missing
  // Sets what a window loads when its web process ended (see WebviewOptions); false when missing.
  bool set_reload_hooks(const std::string& label, ReloadHook reload_address,
                        ReloadsSpentHook on_reloads_spent) const;
  std::optional<std::string> current_url(
      const std::string& label) const;  // web view's URL; nullopt when missing
  // Adds a listener for one window's events (called after the global window-event hook).
  void on_window_event(const std::string& label, std::function<void(WindowEvent&)> fn) const;

  std::string resource_dir() const;  // bundled resources: "<exe dir>/../share/<identifier>", else "<exe
                                     // dir>/.." when it holds "resources" (build tree), else the exe dir
  // The install folder the program runs from: "<prefix>" for a program in "<prefix>/bin" beside
  // "<prefix>/share/<identifier>"; none in a build tree.
  std::optional<std::string> install_prefix() const;
  // The app's icon for the desktop (entries, notifications): the file its install folder holds
  // under share/icons/hicolor (the largest form first); in a build tree, the file staged the same
  // way beside the program; the icon name "<identifier>" when there is no file.
  std::string desktop_icon() const;
  std::string config_dir() const;  // per-user config folder of the app ($XDG_CONFIG_HOME/<identifier>)
  std::string cache_dir() const;   // per-user cache folder of the app ($XDG_CACHE_HOME/<identifier>)

 private:
  friend std::shared_ptr<detail::Core> detail::core_of(const AppHandle& app);
  std::shared_ptr<detail::Core> core_;
};

// A plug-in: named, with optional hooks into the app's life.
struct Plugin {
  std::string name;
  // Runs during build, before any window exists; an error fails the build.
  std::function<std::expected<void, std::string>(AppHandle&)> on_build;
  std::function<void(AppHandle&, const std::string& label)> on_window_created;  // after a window is created
  std::function<void(AppHandle&, RunEvent&)> on_run_event;  // every run event, before the program's callback
};

class App;

// Collects hooks and plug-ins, then builds the app from a context.
class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& on_window_event(std::function<void(WindowEvent&)> fn);       // every window's events
  Builder& on_page_load(std::function<void(const PageLoadEvent&)> fn);  // every web view's load start/finish
  // Once, when the X display connection is lost (logout, X server gone), on the thread that met
  // the loss; the process ends right after it returns (status 1), without the Exit event.
  Builder& on_display_lost(std::function<void()> fn);
  // Instead of that, when the connection failed while the display still answers (the X server
  // closed this program's connection alone, as xkill does); the process ends the same way.
  Builder& on_display_connection_broken(std::function<void()> fn);
  Builder& plugin(Plugin plugin);                   // registered in call order
  Builder& invoke_handler(CommandHandler handler);  // the program's command handler
  Builder& setup(std::function<std::expected<void, std::string>(AppHandle&)> fn);  // once, on the main loop

  // Opens the display and prepares the app; fails without a display or when a plug-in fails.
  std::expected<App, std::string> build(Context context) &&;

 private:
  std::shared_ptr<detail::Core> core_;
};

// A built application; run() owns the main thread until exit.
class App {
 public:
  AppHandle handle() const;  // handle on this app
  // Creates the context windows marked create, runs setup, then the GTK main loop; returns
  // the exit status. A failing setup prints "Failed to setup app: {}" and returns 1.
  int run(std::function<void(AppHandle&, RunEvent&)> on_run_event = {});

  explicit App(std::shared_ptr<detail::Core> core);

 private:
  std::shared_ptr<detail::Core> core_;
};

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// How long one heavy operation of a page may run (apps built after this call).
void set_heavy_task_deadline(std::chrono::milliseconds deadline);
}  // namespace testing
#endif

}  // namespace shell
