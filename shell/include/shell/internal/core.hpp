// Internal state of the shell, shared by its own modules (src/, operations/, plugins/). Not part of
// the public API: a program that uses the shell includes only the headers one folder up.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"
#include "common/gobject_ref.hpp"
#include "shell/page_limits.hpp"
#include "shell/internal/work_queue.hpp"

namespace shell::detail {

// PNG bytes as a pixbuf, or why they are not a PNG image ("not a PNG image: ...").
std::expected<sys::Ref<GdkPixbuf>, std::string> decode_png(const std::string& bytes);

struct Arrival;  // a granted page call on its way to its command (page_calls.cpp)

struct WindowEntry {
  WindowConfig config;
  WebviewOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* content = nullptr;  // the overlay that holds the view (and the shell's notice over it)
  std::vector<std::function<void(WindowEvent&)>> listeners;
  // A page held back until the window may load it (Core::may_load): its start page, or one
  // the program navigated it to (`asked`).
  struct HeldPage {
    std::string url;
    bool asked = false;
  };
  std::optional<HeldPage> held_page;
  // When the shell loaded the window's page (or its error page) again after its web process
  // ended, those within the reload window; and what it loads at the next end: the page, the
  // error page (the page kept ending), or nothing (the error page kept ending too), until the
  // program navigates the window.
  std::deque<std::chrono::steady_clock::time_point> reloads;
  enum class Recovery { page, error_page, given_up };
  Recovery recovery = Recovery::page;
  std::string spent_page;  // the page it showed when its reloads were spent (loaded on "Try again")
  // The URL of the document the view last committed to. A load reports its end under this: by
  // then the view's own URL may already be that of a navigation begun meanwhile.
  std::string committed_url;
  // The URL of a load that failed (a newer navigation cancelled or interrupted it), until its
  // end is reported: the failure can come after the newer document committed (from the web
  // process the view left), or before anything was committed, and its end is that load's, not
  // the newer document's.
  std::optional<std::string> failed_url;
  bool file_drag = false;  // a drag of files from outside is over the window
  bool file_drop = false;  // that drag has been dropped; its data is coming
  // The document the top frame last announced (its id in the web process and its security
  // origin): events are judged by that origin and addressed to that document only, and only
  // those it has a listener for are sent (an event nobody listens to would wake its web
  // process for nothing). A document that names too many events is sent every event. Names
  // are kept only for a document whose origin may listen in its window (no other is sent
  // anything), and only names that can name an event.
  struct Document {
    static constexpr std::size_t MAX_LISTENED = 1024;
    guint64 id;
    std::string origin;
    bool may_listen = false;  // its origin is granted the listen operation in this window
    std::set<std::string, std::less<>> listened;
    bool listens_to_all = false;

    bool listens(std::string_view event) const { return listens_to_all || listened.contains(event); }
    void add_listened(std::string_view event) {
      if (!may_listen || listens_to_all || !is_valid_event_name(event)) return;
      if (listened.size() >= MAX_LISTENED) {
        listens_to_all = true;
        listened.clear();
        return;
      }
      listened.emplace(event);
    }
  };
  std::optional<Document> top_document;
  // Granted calls of this window in the order they came, each run once its arguments are read
  // and every call before it has run. Each window has its own: one window's large argument
  // never holds another window's calls.
  std::deque<std::shared_ptr<Arrival>> arrivals;
};

// A resource a page holds by number (an image, an open file, a line reader), owned by the
// window that made it and dropped with that window.
struct PageResource {
  std::string owner;           // label of the window that made it
  const void* type = nullptr;  // which kind of object (see operations/resources.hpp)
  std::shared_ptr<void> object;
};

// What runs once when the connection to the X display fails, before the process ends: `lost`
// when the display does not answer a new connection either, else `connection_broken`
// (nothing on other displays).
struct DisplayFailureHooks {
  std::function<void()> lost;
  std::function<void()> connection_broken;
};
void install_display_failure_hooks(DisplayFailureHooks hooks);

struct Core {
  Context context;
  Grants grants;
  std::vector<Plugin> plugins;
  std::function<void(WindowEvent&)> window_hook;
  std::function<void(const PageLoadEvent&)> page_load_hook;
  DisplayFailureHooks display_failure_hooks;
  CommandHandler handler;
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  std::function<void(AppHandle&, RunEvent&)> run_callback;
  // Run on the main thread when the top document of a window (its label given) may have come to
  // listen for an event it did not hear before: a first listener, or a document announced with
  // listeners. Plug-ins that hold events back until a page hears them add theirs at build time.
  std::vector<std::function<void(Core&, const std::string& label)>> listening_hooks;
  // The restated events (sent again every cycle, see Context) that no window's page heard when
  // last sent: until a page comes to listen, emitting one does not wake the main thread.
  struct Unheard {
    std::mutex mutex;
    std::set<std::string, std::less<>> events;
    // Called once when a page may have come to listen (AppHandle::unheard), by event.
    std::map<std::string, std::function<void()>, std::less<>> wakes;
  } unheard;

  // Main thread only from here on.
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  WebKitWebContext* web_context = nullptr;
  bool loop_running = false;
  bool quit_called = false;
  int exit_code = 0;
  // Hidden windows load their start page once a visible window has shown its first page, so
  // the first page the user sees does not compete with them.
  bool first_page_shown = false;
  // The event loop has ended: calls from other threads no longer wait for the main thread.
  std::atomic<bool> closed{false};
  std::weak_ptr<Core> self;
  std::map<std::uint32_t, PageResource> resources;
  std::uint32_t next_resource = 1;
  // Work a page call hands off the main thread: reading large arguments, the operations whose
  // time grows with what a page sends or names (files, folders, images), and the events pages
  // send (apart, so that an event never waits behind file or image work).
  std::shared_ptr<WorkQueue> argument_readers;
  std::shared_ptr<WorkQueue> heavy_operations;
  std::shared_ptr<WorkQueue> page_events;

  AppHandle handle() { return AppHandle(self.lock()); }
  WindowEntry* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  const WindowEntry* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  // Whether the top document of window `label` hears `event` now: its origin may listen in that
  // window and it has a listener for it.
  bool hears(const std::string& label, std::string_view event) const;
  // Whether `event` restates a state (Context::restated_events); any thread.
  bool restates(std::string_view event) const {
    return std::ranges::find(context.restated_events, event) != context.restated_events.end();
  }
  void dispatch_run_event(RunEvent& event);
  void dispatch_window_event(WindowEvent& event);
  void exit_requested(int code);
  // Whether a window may load a page now: unless `asked` (a navigation asked for by the
  // program), a hidden window's start page waits for the first visible page.
  bool may_load(const WindowEntry& entry, bool asked) const;
  // Loads the held-back pages that may now load; `first_page` ends the wait of hidden windows.
  void load_waiting_pages(bool first_page);
};

// One page call waiting for its answer.
struct CallState {
  sys::Ref<WebKitUserMessage> message;  // replied to on the main thread
  std::string command;
  std::atomic<bool> answered{false};
  void answer(bool ok, std::string json_text);  // the first answer wins
  ~CallState();
};

// Serialises a value for the page (invalid UTF-8 replaced).
std::string dump(const Json& value);
// Runs fn on the main thread later (never inline). Exceptions are caught and logged.
void post_main(std::function<void()> fn);
// Runs fn, turning any exception into a logged warning naming `what`.
void guarded(const char* what, const std::function<void()>& fn);
// Folder of the running executable ("" when unknown).
std::string exe_dir();

}  // namespace shell::detail
