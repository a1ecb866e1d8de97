// Windows: creating a web-view window and the operations on it (show, hide, focus, close,
// navigate, read its state), all run on the main thread.
#include "shell/internal/windows.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/gobject_ref.hpp"

namespace shell {
namespace detail {

namespace {

constexpr const char* EXTENSION_FOLDER = "shell-web-extensions";
constexpr const char* EXTENSION_FILE = "libshell-web-extension.so";
// How often each web process measures its own memory. WebKit's default, every 30 s, re-reads
// the whole of /proc/self/smaps: at idle that is most of what a web process does. Every five
// minutes still finds a page that keeps growing.
constexpr double MEMORY_CHECK_SECONDS = 300;

// Refuses a bad label before any widget exists, so an error leaves nothing to undo. Success means
// that the window is registered; its page may still be held back.
std::expected<void, std::string> create_window_on_main(Core* core, const WindowConfig& config,
                                                       WebviewOptions options) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (!is_valid_label(config.label))
    return std::unexpected(std::string("a window label may not hold control characters"));
  // The label is the key in core->windows and the way signal handlers find their entry, so a
  // duplicate would replace the entry of a living window.
  if (core->find(config.label))
    return std::unexpected(fmt::format("a window labelled {} already exists", config.label));
  auto entry = std::make_unique<WindowEntry>();
  entry->config = config;
  entry->options = std::move(options);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  // One limit is enough to set the hint: 400 and 0 ask for a minimum width only.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  if (config.transparent) {
    // The visual has to be set before the window is realized. A screen without an RGBA visual
    // leaves the window with its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    // Keeps GTK from painting the theme's background over the transparency.
    gtk_widget_set_app_paintable(window, TRUE);
  }

  const auto content = sys::adopt(webkit_user_content_manager_new());
  for (const auto& source : entry->options.init_scripts) {
    // Added in the order of init_scripts; each runs in all frames before the page's own scripts.
    // The null lists mean no limit by address. The content manager takes its own reference, so the
    // local one is dropped on each pass.
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
  }
  // Every window has a web process of its own: a page that keeps its process busy (or kills
  // it) holds no other window's pages.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context,
                                            "user-content-manager", content.get(), nullptr));
  // The view paints an opaque background by default, which would cover a transparent window.
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // Window and view both carry the label, because a signal handler gets only the widget it fired
  // on and asks label_of for the rest. Each has its own copy to free.
  g_object_set_data_full(G_OBJECT(window), LABEL_KEY, g_strdup(config.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(view), LABEL_KEY, g_strdup(config.label.c_str()), g_free);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), overlay);

  // Connected before anything is shown or loaded, so that the first show and the first load
  // already reach the handlers.
  connect_page_calls(view, core);
  connect_view_signals(view, core);
  connect_file_drags(view, core);
  connect_window_signals(window, core);

  entry->window = window;
  entry->view = view;
  entry->content = overlay;
  // Registered before the plug-in hooks run, so that a hook can already find the window by its
  // label. The map owns the entry from here on, and `entry` is empty.
  core->windows[config.label] = std::move(entry);

  AppHandle app = core->handle();
  for (auto& plugin : core->plugins) {
    if (plugin.on_window_created)
      guarded("plug-in window hook", [&] { plugin.on_window_created(app, config.label); });
  }
  // gtk_widget_show does not show children, so the view and overlay are shown here even for a
  // hidden window; showing the window later is then enough.
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  if (config.visible) gtk_widget_show(window);
  WindowEntry& created = *core->windows[config.label];
  // Asked after the window is shown, because may_load looks at its visibility. A page that has to
  // wait is kept in held_page until load_waiting_pages takes it.
  if (core->may_load(created, false)) {
    webkit_web_view_load_uri(view, config.url.c_str());
  } else {
    created.held_page = WindowEntry::HeldPage{config.url, false};
  }
  return {};
}

}  // namespace

// Gives an empty string for an object without a label. create_window_on_main refuses empty labels,
// so a lookup with it finds no window.
std::string label_of(gpointer object) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(object), LABEL_KEY));
  return label ? label : "";
}

// Comparing the view as well keeps an old view from being taken for the one of a newer window that
// reuses its label.
WindowEntry* entry_of(Core& core, WebKitWebView* view) {
  WindowEntry* entry = core.find(label_of(view));
  return entry != nullptr && entry->view == view ? entry : nullptr;
}

// Tries the executable's folder, its parent, its grandparent and the sibling lib folder, in that
// order. For /opt/app/bin the second candidate is /opt/app/bin/../shell-web-extensions. A folder
// counts only if the extension file is in it; an empty result means none was found.
std::string find_web_extension_dir() {
  const std::string dir = exe_dir();
  for (const char* up : {"", "/..", "/../..", "/../lib"}) {
    const std::string candidate = fmt::format("{}{}/{}", dir, up, EXTENSION_FOLDER);
    if (g_file_test((candidate + "/" + EXTENSION_FILE).c_str(), G_FILE_TEST_IS_REGULAR)) return candidate;
  }
  return {};
}

// Has to succeed before the first window is made, since create_window_on_main hands
// core.web_context to each view. The folder is looked for first, so that a failure leaves no
// context behind.
std::expected<void, std::string> init_web_context(Core& core) {
  const std::string folder = find_web_extension_dir();
  if (folder.empty())
    return std::unexpected(
        fmt::format("the web-process extension {} was not found next to the executable", EXTENSION_FILE));
  // Passed when the context is constructed, because WebKit takes these settings only then. The
  // context keeps a copy, so the local one can be freed.
  g_autoptr(WebKitMemoryPressureSettings) memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, MEMORY_CHECK_SECONDS);
  // Made like WebKit's default context, with the same website data folders, and held for the
  // life of the program as that one is.
  core.web_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  // Set before any view exists, because a web process loads its extensions when it starts.
  webkit_web_context_set_web_extensions_directory(core.web_context, folder.c_str());
  connect_downloads(core.web_context, &core);
  return {};
}

// Holds back the page of a hidden window until a first page has been shown, unless the program
// asked for the page itself through navigate.
bool Core::may_load(const WindowEntry& entry, bool asked) const {
  return asked || first_page_shown || gtk_widget_get_visible(entry.window);
}

// Called when a load finishes; first_page tells whether that load's window was visible. Once set,
// first_page_shown lets every held page go. With false the entries are still checked, since a
// window may have become visible in the meantime.
void Core::load_waiting_pages(bool first_page) {
  if (first_page) first_page_shown = true;
  for (auto& [label, entry] : windows) {
    if (!entry->held_page || !may_load(*entry, entry->held_page->asked)) continue;
    // The address is copied because the reset destroys it, and the reset makes sure that the next
    // finished load does not load this page again.
    const std::string url = entry->held_page->url;
    entry->held_page.reset();
    webkit_web_view_load_uri(entry->view, url.c_str());
  }
}

}  // namespace detail

// ---- AppHandle: windows and pages ----

using detail::main_sync;
using detail::WindowEntry;
using detail::with_window;

std::expected<void, std::string> AppHandle::create_window(const WindowConfig& config,
                                                          WebviewOptions options) const {
  auto core = core_;
  return main_sync(
      *core, [&] { return detail::create_window_on_main(core.get(), config, std::move(options)); },
      std::expected<void, std::string>(std::unexpected(std::string("the application has ended"))));
}

std::vector<std::string> AppHandle::window_labels() const {
  auto core = core_;
  return main_sync(
      *core,
      [&] {
        std::vector<std::string> labels;
        for (auto& [label, entry] : core->windows) labels.push_back(label);
        return labels;
      },
      std::vector<std::string>{});
}

// The third argument of with_window is the answer when there is no such window, so false from the
// bool operations below means just that.
bool AppHandle::window_exists(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry&) { return true; });
}

// Empty when there is no such window, false when it exists but is hidden.
std::optional<bool> AppHandle::window_visible(const std::string& label) const {
  return with_window(core_, label, std::optional<bool>{},
                     [](WindowEntry& e) { return std::optional<bool>(gtk_widget_get_visible(e.window)); });
}

// A window that was never realized has no GdkWindow and counts as not minimized.
std::optional<bool> AppHandle::window_minimized(const std::string& label) const {
  return with_window(core_, label, std::optional<bool>{}, [](WindowEntry& e) {
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    return std::optional<bool>(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED));
  });
}

// Showing alone would leave a minimized window minimized, so it is deiconified too.
bool AppHandle::show_window(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry& e) {
    gtk_widget_show(e.window);
    gtk_window_deiconify(GTK_WINDOW(e.window));
    return true;
  });
}

bool AppHandle::hide_window(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry& e) {
    gtk_widget_hide(e.window);
    return true;
  });
}

// Presenting raises the window and also shows a hidden one; the focus then goes to the view, so
// that keys reach the page.
bool AppHandle::focus_window(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry& e) {
    gtk_window_present(GTK_WINDOW(e.window));
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
    return true;
  });
}

// gtk_widget_destroy sends no delete-event, so listeners get no CloseRequested and cannot prevent
// this. on_destroy erases the entry during the call: `e` must not be used after it.
bool AppHandle::close_window(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry& e) {
    gtk_widget_destroy(e.window);
    return true;
  });
}

// Takes the window out of its error page or notice, so that later ends of its web process are
// handled as for an ordinary page. True means that the window was found, not that the page loaded.
bool AppHandle::navigate(const std::string& label, const std::string& url) const {
  auto core = core_;
  return with_window(core_, label, false, [&](WindowEntry& e) {
    e.recovery = WindowEntry::Recovery::page;
    hide_window_notice(e);
    if (core->may_load(e, true)) {
      // A page still held from creation is dropped, or load_waiting_pages would later load it over
      // this one.
      e.held_page.reset();
      webkit_web_view_load_uri(e.view, url.c_str());
    } else {
      e.held_page = WindowEntry::HeldPage{url, true};
    }
    return true;
  });
}

// Replaces both hooks, also with empty ones. Without reload_address the page is loaded again from
// its own address; without on_reloads_spent a page that keeps ending goes straight to the shell's
// notice.
bool AppHandle::set_reload_hooks(const std::string& label, ReloadHook reload_address,
                                 ReloadsSpentHook on_reloads_spent) const {
  return with_window(core_, label, false, [&](WindowEntry& e) {
    e.options.reload_address = std::move(reload_address);
    e.options.on_reloads_spent = std::move(on_reloads_spent);
    return true;
  });
}

// Empty when there is no such window; an empty string when the view has no address yet.
std::optional<std::string> AppHandle::current_url(const std::string& label) const {
  return with_window(core_, label, std::optional<std::string>{}, [](WindowEntry& e) {
    const char* uri = webkit_web_view_get_uri(e.view);
    return std::optional<std::string>(uri ? uri : "");
  });
}

// Returns nothing about the outcome: if the window does not exist when this runs on the main
// thread, fn is dropped. Listeners add up and stay with the entry.
void AppHandle::on_window_event(const std::string& label, std::function<void(WindowEvent&)> fn) const {
  auto core = core_;
  run_on_main([core, label, fn = std::move(fn)] {
    if (WindowEntry* entry = core->find(label)) entry->listeners.push_back(fn);
  });
}

}  // namespace shell
