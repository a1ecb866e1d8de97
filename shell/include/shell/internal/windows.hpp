// Web-view windows, for the shell's own modules (not its users): what the windows' source files share (a
// window's label on its widgets, running work on the main thread) and how each file hooks its signals to a
// new window. Creation and window operations are in windows.cpp; page calls in page_calls.cpp;
// navigation and window signals in window_signals.cpp; downloads in downloads.cpp; drags of files
// from other applications in file_drags.cpp.
#pragma once

#include <expected>
#include <future>
#include <memory>
#include <string>

#include "shell/internal/core.hpp"
#include "common/unique_fd.hpp"

namespace shell::detail {

// Every window and its web view carry their label under this key.
inline constexpr const char* LABEL_KEY = "shell-window-label";

// Set on a window whose maximized or full-screen state was requested before it was shown
// (the window manager confirms such a state only once the window is on screen).
inline constexpr const char* MAXIMIZE_REQUESTED_KEY = "shell-maximize-requested";
inline constexpr const char* FULLSCREEN_REQUESTED_KEY = "shell-fullscreen-requested";
// The frame position the window-state plug-in restored (a GdkPoint), kept until it is read.
inline constexpr const char* RESTORED_POSITION_KEY = "shell-restored-position";
void set_restored_position(GtkWidget* window, int x, int y);

// The label a window or web view carries ("" when none).
std::string label_of(gpointer object);
// The window whose web view `view` is; null when no window holds it (a view being replaced).
WindowEntry* entry_of(Core& core, WebKitWebView* view);

// Runs f on the main thread and waits for its result (inline when already there). Once the
// event loop has ended, other threads get `fallback` instead of waiting for ever.
template <class F>
auto main_sync(const Core& core, F f, decltype(f()) fallback) -> decltype(f()) {
  if (AppHandle::on_main_thread()) return f();
  if (core.closed.load()) return fallback;
  using R = decltype(f());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto future = task->get_future();
  post_main([task] { (*task)(); });
  return future.get();
}

// Runs f(entry) on the main thread when the window exists; otherwise answers `missing`.
template <class R, class F>
R with_window(const std::shared_ptr<Core>& core, const std::string& label, R missing, F f) {
  return main_sync(
      *core,
      [&]() -> R {
        WindowEntry* entry = core->find(label);
        return entry ? f(*entry) : missing;
      },
      missing);
}

// An event's payload on its way to the pages: UTF-8 JSON text, in the message when small, else in
// a sealed memory file made once (each window's message gets a descriptor of its own).
struct EventPayload {
  bool valid = false;  // the text was UTF-8 (an event with another is sent nowhere)
  std::string text;
  std::shared_ptr<const sys::UniqueFd> sealed;
  static EventPayload of(std::string json_text);
};

// Sends an event to the document the window's top frame shows, when its origin may listen.
void send_event(const Core& core, const WindowEntry& entry, const std::string& event,
                const EventPayload& payload);

// Loads `address` in the window again, as the reload hook makes it, after its web process ended.
void load_page_again(WindowEntry& entry, std::string address);

// Shows (or hides) the shell's own notice over the window's view, in place of a page it gave up
// loading again: what happened, and a button that loads the page again (window_notice.cpp).
void show_window_notice(Core& core, WindowEntry& entry);
void hide_window_notice(WindowEntry& entry);

// Each part's signals on a new window and its view (main thread).
void connect_page_calls(WebKitWebView* view, Core* core);
void connect_view_signals(WebKitWebView* view, Core* core);
void connect_window_signals(GtkWidget* window, Core* core);
void connect_file_drags(WebKitWebView* view, Core* core);
void connect_downloads(WebKitWebContext* context, Core* core);

// Prepares the shared web context: the web-process extension that carries page calls and the
// download signals. Call once, after GTK is initialised.
std::expected<void, std::string> init_web_context(Core& core);

// The folder holding the web-process extension, found next to the executable.
std::string find_web_extension_dir();

}  // namespace shell::detail
