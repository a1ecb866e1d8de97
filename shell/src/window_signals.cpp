// Window signals: page loads, navigation decisions, a web process's end, and the window's own
// events (close request, destroyed, moved and resized, focus, shown and hidden).
#include "shell/internal/windows.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "shell/internal/menu_build.hpp"

namespace shell::detail {

namespace {
std::atomic<std::chrono::steady_clock::duration> reload_window{RELOAD_WINDOW};
}  // namespace

void load_page_again(WindowEntry& entry, std::string address) {
  if (entry.options.reload_address)
    guarded("reload hook", [&] { address = entry.options.reload_address(entry.config.label, address); });
  if (!address.empty()) webkit_web_view_load_uri(entry.view, address.c_str());
}

namespace {

// Loads the page of a window whose web process ended again, in a new web process, unless it
// was loaded again RELOAD_LIMIT times within the reload window already (a page that ends its
// process at every load would never stop): then the program is told, and the window shows what
// the program makes of that (its error page), at every later end too, until the program
// navigates it. An error page that keeps ending as well (or a page the program has no error
// page for) is given up: the window shows the shell's own notice, which needs no web process,
// until the program navigates it or the user asks to try again.
void reload_after_end(Core& core, WindowEntry& entry) {
  using Recovery = WindowEntry::Recovery;
  if (entry.recovery == Recovery::given_up) return;
  const std::string label = entry.config.label;
  const auto now = std::chrono::steady_clock::now();
  while (!entry.reloads.empty() && now - entry.reloads.front() >= reload_window.load())
    entry.reloads.pop_front();
  const bool kept_ending = entry.reloads.size() >= static_cast<std::size_t>(RELOAD_LIMIT);
  if (kept_ending) entry.reloads.clear();
  if (entry.recovery == Recovery::page && !kept_ending) {
    entry.reloads.push_back(now);
    const char* uri = webkit_web_view_get_uri(entry.view);
    load_page_again(entry, uri ? uri : "");
    return;
  }
  if (entry.recovery == Recovery::page) {
    g_warning("the web process of window %s keeps ending: its page is not loaded again", label.c_str());
    const char* uri = webkit_web_view_get_uri(entry.view);
    entry.spent_page = uri ? uri : "";
  }
  if (!entry.options.on_reloads_spent || (entry.recovery == Recovery::error_page && kept_ending)) {
    if (entry.recovery == Recovery::error_page)
      g_warning("the web process of window %s keeps ending on its error page too", label.c_str());
    entry.recovery = Recovery::given_up;
    show_window_notice(core, entry);
    return;
  }
  entry.reloads.push_back(now);
  guarded("reloads-spent hook", [&] { entry.options.on_reloads_spent(label); });
  // Also when the hook navigated the window: what it shows is its error page.
  entry.recovery = Recovery::error_page;
}

// The documents of a web process that ended are gone; its successor announces its own. The
// window shows nothing until its page is loaded again, so the end is worth a warning.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* core = static_cast<Core*>(data);
  g_warning("the web process of window %s ended: %s", label_of(view).c_str(),
            reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                 : "the program ended it");
  WindowEntry* entry = entry_of(*core, view);
  if (entry == nullptr) return;
  entry->top_document.reset();
  if (core->quit_called || core->closed.load()) return;
  reload_after_end(*core, *entry);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  WindowEntry* entry = entry_of(*core, view);
  if (load_event == WEBKIT_LOAD_COMMITTED && entry != nullptr) entry->committed_url = uri ? uri : "";
  if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) return;
  if (load_event == WEBKIT_LOAD_FINISHED) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    core->load_waiting_pages(toplevel && gtk_widget_get_visible(toplevel));
  }
  if (!core->page_load_hook) return;
  // A load that ends is that of the committed document, whatever the view has begun since.
  const bool finished = load_event == WEBKIT_LOAD_FINISHED;
  std::string url = uri ? uri : "";
  if (finished && entry != nullptr && entry->failed_url) {
    url = *std::exchange(entry->failed_url, std::nullopt);
  } else if (finished && entry != nullptr && !entry->committed_url.empty()) {
    url = entry->committed_url;
  }
  PageLoadEvent event{label_of(view), std::move(url),
                      finished ? PageLoadEvent::Kind::Finished : PageLoadEvent::Kind::Started};
  guarded("page-load hook", [&] { core->page_load_hook(event); });
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  const std::string label = label_of(view);
  WindowEntry* entry = core->find(label);
  if (entry == nullptr || !entry->options.on_navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool allow = true;
  guarded("navigation hook", [&] { allow = entry->options.on_navigation(label, uri ? uri : ""); });
  if (allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- window signals ----

void window_event(Core* core, GtkWidget* widget, WindowEvent::Kind kind) {
  WindowEvent event{label_of(widget), kind};
  core->dispatch_window_event(event);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEvent event{label_of(widget), WindowEvent::Kind::CloseRequested};
  core->dispatch_window_event(event);
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const std::string label = label_of(widget);
  window_event(core, widget, WindowEvent::Kind::Destroyed);
  RunEvent run{RunEvent::Kind::WindowDestroyed, label};
  core->dispatch_run_event(run);
  core->windows.erase(label);
  std::erase_if(core->resources, [&](const auto& item) { return item.second.owner == label; });
  drop_page_menus_of(*core, label);
  if (core->windows.empty() && !core->quit_called) {
    auto keep = core->self.lock();
    post_main([keep] { keep->exit_requested(0); });
  }
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEvent event{label_of(widget), WindowEvent::Kind::Resized};
  event.x = configure->x;
  event.y = configure->y;
  event.width = configure->width;
  event.height = configure->height;
  core->dispatch_window_event(event);
  event.kind = WindowEvent::Kind::Moved;
  core->dispatch_window_event(event);
  return FALSE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  window_event(static_cast<Core*>(data), widget, WindowEvent::Kind::Focused);
  return FALSE;
}
gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  window_event(static_cast<Core*>(data), widget, WindowEvent::Kind::Unfocused);
  return FALSE;
}
void on_show(GtkWidget* widget, gpointer data) {
  window_event(static_cast<Core*>(data), widget, WindowEvent::Kind::Shown);
}
void on_hide(GtkWidget* widget, gpointer data) {
  window_event(static_cast<Core*>(data), widget, WindowEvent::Kind::Hidden);
}

// A failed load's end follows at once (WebKit emits it right after this) and is reported under
// the failed load's own URL, whatever ended it: a newer navigation that cancelled its request, or
// one that interrupted it before it asked for anything (then nothing was committed, and the
// view's URL is already the newer page's). The failure itself is left to WebKit (FALSE).
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  WindowEntry* entry = entry_of(*static_cast<Core*>(data), view);
  if (entry != nullptr && failing_uri != nullptr) entry->failed_url = failing_uri;
  return FALSE;
}

}  // namespace

void connect_view_signals(WebKitWebView* view, Core* core) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), core);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), core);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), core);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), core);
}

void connect_window_signals(GtkWidget* window, Core* core) {
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), core);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), core);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), core);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), core);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), core);
  g_signal_connect(window, "show", G_CALLBACK(on_show), core);
  g_signal_connect(window, "hide", G_CALLBACK(on_hide), core);
}

}  // namespace shell::detail

#ifdef TOVRANE_TEST_BUILD
void shell::testing::set_reload_window(std::chrono::milliseconds window) {
  detail::reload_window.store(window);
}
#endif
