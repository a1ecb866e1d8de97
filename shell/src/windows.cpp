// Web-view windows: creation, window operations, page calls with the access check, events to
// pages, script evaluation, navigation and download hooks.
#include "windows.hpp"

#include "args_json.hpp"

#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string_view>

#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include "shell/gobject_ref.hpp"

namespace shell {
namespace detail {

namespace {

constexpr const char* LABEL_KEY = "shell-window-label";
constexpr const char* FAILED_KEY = "shell-download-failed";
constexpr const char* EXTENSION_FOLDER = "shell-web-extensions";
constexpr const char* EXTENSION_FILE = "libshell-web-extension.so";

std::string label_of(gpointer object) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(object), LABEL_KEY));
  return label ? label : "";
}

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

// An event reaches the top frame's document only when its origin is granted the listen
// operation in this window, and only that document (the web process drops it once another
// document is shown).
void send_event(const Core& core, const WindowEntry& entry, const std::string& event,
                const std::string& payload) {
  static const std::string listen(LISTEN_OPERATION);
  const auto& document = entry.top_document;
  if (!document || !is_allowed(core.context, entry.config.label, document->origin, listen)) return;
  if (!g_utf8_validate(event.c_str(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(payload.c_str(), static_cast<gssize>(payload.size()), nullptr))
    return;
  GVariant* params =
      g_variant_new("(tsss)", document->id, document->origin.c_str(), event.c_str(), payload.c_str());
  webkit_web_view_send_message_to_page(entry.view, webkit_user_message_new("shell-event", params), nullptr,
                                       nullptr, nullptr);
}

// The bytes of a byte array, with their length (valid while `array` lives).
std::string_view bytes_of(const Ref<GVariant>& array) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(array.get(), &size, 1);
  return data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
}

// ---- page calls ----

// The top frame announces each document it shows, with the document's security origin.
void on_document(Core* core, WebKitWebView* view, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) return;
  guint64 id = 0;
  const char* origin = nullptr;
  g_variant_get(params, "(t&s)", &id, &origin);
  if (WindowEntry* entry = core->find(label_of(view)); entry && entry->view == view)
    entry->top_document = WindowEntry::Document{id, origin};
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (std::strcmp(name, "shell-document") == 0) {
    on_document(core, view, message);
    return TRUE;
  }
  if (std::strcmp(name, "shell-invoke") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ayaysb)"))) return FALSE;
  // Name and arguments come with their lengths: a NUL is part of them, never their end.
  const auto name_array = adopt(g_variant_get_child_value(params, 0));
  const auto args_array = adopt(g_variant_get_child_value(params, 1));
  const std::string command(bytes_of(name_array));
  const std::string_view args = bytes_of(args_array);
  const char* origin = nullptr;
  gboolean main_frame = FALSE;
  g_variant_get_child(params, 2, "&s", &origin);
  g_variant_get_child(params, 3, "b", &main_frame);

  auto state = std::make_shared<CallState>();
  state->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
  state->command = command;
  Responder responder(state);
  const std::string label = label_of(view);

  // The access check comes before anything of the command runs, arguments included. The
  // origin is the calling document's, read by the web process when the document began.
  std::optional<Json> parsed;
  if (is_allowed(core->context, label, origin, command)) {
    if (GUnixFDList* fds = webkit_user_message_get_fd_list(message); fds != nullptr) {
      // A large argument text comes in a sealed memory file instead of the message.
      const int fd = g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
      if (fd >= 0) {
        parsed = parse_args_file(fd);
        close(fd);
      }
    } else if (!args.empty()) {
      // The text is followed by its terminating NUL.
      parsed = parse_args(args.data(), args.size() - 1);
    }
    if (!parsed) responder.reject(fmt::format("invalid args for command `{}`: not JSON", command));
  } else {
    responder.reject(fmt::format("Command {} not allowed by ACL", command));
  }
  if (!parsed) return TRUE;

  Invocation invocation{.window = label,
                        .origin = normalize_origin(origin),
                        .main_frame = main_frame != FALSE,
                        .command = command,
                        .args = std::move(*parsed),
                        .responder = responder};
  bool known = false;
  try {
    known = core->handler && core->handler(invocation);
  } catch (const std::exception& e) {
    responder.reject(fmt::format("{} failed unexpectedly: {}", command, e.what()));
    return TRUE;
  } catch (...) {
    responder.reject(fmt::format("{} failed unexpectedly: unknown panic", command));
    return TRUE;
  }
  if (!known && !responder.answered()) responder.reject(fmt::format("Command {} not found", command));
  return TRUE;
}

// ---- web view signals ----

// The documents of a web process that ended are gone; its successor announces its own.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(view));
  if (entry != nullptr && entry->view == view) entry->top_document.reset();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) return;
  if (load_event == WEBKIT_LOAD_FINISHED && !core->first_page_shown) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (toplevel && gtk_widget_get_visible(toplevel)) core->load_deferred_pages();
  }
  if (!core->page_load_hook) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadEvent event{label_of(view), uri ? uri : "",
                      load_event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started
                                                        : PageLoadEvent::Kind::Finished};
  guarded("page-load hook", [&] { core->page_load_hook(event); });
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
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

// ---- downloads ----

DownloadHook* download_hook(Core* core, WebKitDownload* download, std::string& label) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view == nullptr) return nullptr;
  label = label_of(view);
  WindowEntry* entry = core->find(label);
  return entry && entry->options.on_download ? &entry->options.on_download : nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

std::string unique_download_path(const std::string& suggested) {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = special ? special : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(folder.c_str(), 0755);
  gchar* base = g_path_get_basename(suggested.empty() ? "download" : suggested.c_str());
  std::string name = base;
  g_free(base);
  if (name == "." || name == ".." || name == "/" || name.empty()) name = "download";
  std::string path = folder + "/" + name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? "" : name.substr(dot);
  for (int n = 1; g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && n < 10000; ++n)
    path = fmt::format("{}/{} ({}){}", folder, stem, n, ext);
  return path;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* core = static_cast<Core*>(data);
  DownloadEvent event{DownloadEvent::Kind::Started, {}, download_url(download),
                      unique_download_path(suggested ? suggested : ""), false};
  bool allow = true;
  if (DownloadHook* hook = download_hook(core, download, event.window))
    guarded("download hook", [&] { allow = (*hook)(event); });
  if (!allow || !event.path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(event.path->c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), FAILED_KEY, GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* core = static_cast<Core*>(data);
  DownloadEvent event{DownloadEvent::Kind::Finished, {}, download_url(download), std::nullopt,
                      g_object_get_data(G_OBJECT(download), FAILED_KEY) == nullptr};
  if (const char* destination = webkit_download_get_destination(download)) {
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    if (path != nullptr) event.path = path;
    g_free(path);
  }
  if (DownloadHook* hook = download_hook(core, download, event.window))
    guarded("download hook", [&] { (*hook)(event); });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

// ---- file drags from other applications ----
// Drags that carry files from outside become window events instead of reaching the page.

bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  (void)widget;
  return g_list_find(gdk_drag_context_list_targets(context),
                     GDK_ATOM_TO_POINTER(gdk_atom_intern_static_string("text/uri-list"))) != nullptr;
}

void drag_event(Core* core, GtkWidget* widget, WindowEvent::Kind kind, int x, int y,
                std::vector<std::string> paths = {}) {
  WindowEvent event{label_of(widget), kind};
  event.x = x;
  event.y = y;
  event.paths = std::move(paths);
  core->dispatch_window_event(event);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !is_outside_file_drag(widget, context)) return FALSE;
  const bool entering = !entry->file_drag;
  entry->file_drag = true;
  entry->file_drop = false;
  drag_event(core, widget, entering ? WindowEvent::Kind::DragEnter : WindowEvent::Kind::DragOver, x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !entry->file_drag) return;
  // A drop also begins with a leave: decide once the drop had its chance to start.
  auto keep = core->self.lock();
  std::string label = label_of(widget);
  post_main([keep, label] {
    WindowEntry* entry = keep->find(label);
    if (entry == nullptr || !entry->file_drag || entry->file_drop) return;
    entry->file_drag = false;
    drag_event(keep.get(), entry->window, WindowEvent::Kind::DragLeave, 0, 0);
  });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !entry->file_drag) return FALSE;
  entry->file_drop = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WindowEntry* entry = core->find(label_of(widget));
  if (entry == nullptr || !entry->file_drop) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  entry->file_drag = false;
  entry->file_drop = false;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  drag_event(core, entry->window, WindowEvent::Kind::DragDrop, x, y, std::move(paths));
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

std::expected<void, std::string> create_window_on_main(Core* core, const WindowConfig& config,
                                                       WebviewOptions options) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (core->find(config.label))
    return std::unexpected(fmt::format("a window labelled {} already exists", config.label));
  auto entry = std::make_unique<WindowEntry>();
  entry->config = config;
  entry->options = std::move(options);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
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
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : entry->options.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_object_set_data_full(G_OBJECT(window), LABEL_KEY, g_strdup(config.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(view), LABEL_KEY, g_strdup(config.label.c_str()), g_free);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), core);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), core);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), core);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), core);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), core);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), core);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), core);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), core);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), core);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), core);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), core);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), core);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), core);
  g_signal_connect(window, "show", G_CALLBACK(on_show), core);
  g_signal_connect(window, "hide", G_CALLBACK(on_hide), core);

  entry->window = window;
  entry->view = view;
  core->windows[config.label] = std::move(entry);

  AppHandle app = core->handle();
  for (auto& plugin : core->plugins) {
    if (plugin.on_window_created)
      guarded("plug-in window hook", [&] { plugin.on_window_created(app, config.label); });
  }
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) gtk_widget_show(window);
  if (!gtk_widget_get_visible(window) && !core->first_page_shown) {
    core->windows[config.label]->deferred_url = config.url;
  } else {
    webkit_web_view_load_uri(view, config.url.c_str());
  }
  return {};
}

// Runs f(entry) on the main thread when the window exists; otherwise answers `missing`.
template <class R, class F>
R with_window(const std::shared_ptr<Core>& core, const std::string& label, R missing, F f) {
  return main_sync(*core, [&]() -> R {
    WindowEntry* entry = core->find(label);
    return entry ? f(*entry) : missing;
  }, missing);
}

}  // namespace

std::string find_web_extension_dir() {
  const std::string dir = exe_dir();
  for (const char* up : {"", "/..", "/../..", "/../lib"}) {
    const std::string candidate = fmt::format("{}{}/{}", dir, up, EXTENSION_FOLDER);
    if (g_file_test((candidate + "/" + EXTENSION_FILE).c_str(), G_FILE_TEST_IS_REGULAR)) return candidate;
  }
  return {};
}

std::expected<void, std::string> init_web_context(Core& core) {
  const std::string folder = find_web_extension_dir();
  if (folder.empty())
    return std::unexpected(fmt::format("the web-process extension {} was not found next to the executable",
                                       EXTENSION_FILE));
  core.web_context = webkit_web_context_get_default();
  webkit_web_context_set_web_extensions_directory(core.web_context, folder.c_str());
  g_signal_connect(core.web_context, "download-started", G_CALLBACK(on_download_started), &core);
  return {};
}

void Core::load_deferred_pages() {
  if (first_page_shown) return;
  first_page_shown = true;
  for (auto& [label, entry] : windows) {
    if (!entry->deferred_url) continue;
    const std::string url = *entry->deferred_url;
    entry->deferred_url.reset();
    webkit_web_view_load_uri(entry->view, url.c_str());
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void CallState::answer(bool ok, std::string json_text) {
  if (answered.exchange(true)) return;
  WebKitUserMessage* target = message;
  message = nullptr;
  if (target == nullptr) return;
  auto send = [target, ok, text = std::move(json_text)] {
    GVariant* params = g_variant_new("(bs)", ok, text.c_str());
    webkit_user_message_send_reply(target, webkit_user_message_new("shell-reply", params));
    g_object_unref(target);
  };
  if (AppHandle::on_main_thread()) {
    send();
  } else {
    post_main(send);
  }
}

CallState::~CallState() {
  if (!answered.load()) answer(false, dump(fmt::format("Command {} was dropped without an answer", command)));
}

}  // namespace detail

// ---- Responder ----

Responder::Responder(std::shared_ptr<detail::CallState> state) : state_(std::move(state)) {}
std::string page_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void Responder::resolve(const Json& value) const { state_->answer(true, detail::dump(value)); }
void Responder::reject(const Json& value) const { state_->answer(false, detail::dump(value)); }
void Responder::resolve_serialized(std::string json_text) const { state_->answer(true, std::move(json_text)); }
void Responder::reject_serialized(std::string json_text) const { state_->answer(false, std::move(json_text)); }
bool Responder::answered() const { return state_->answered.load(); }

// ---- AppHandle: windows and pages ----

using detail::main_sync;
using detail::with_window;
using detail::WindowEntry;

std::expected<void, std::string> AppHandle::create_window(const WindowConfig& config,
                                                          WebviewOptions options) const {
  auto core = core_;
  return main_sync(
      *core, [&] { return detail::create_window_on_main(core.get(), config, std::move(options)); },
      std::expected<void, std::string>(std::unexpected(std::string("the application has ended"))));
}

void AppHandle::emit(const std::string& event, const Json& payload) const {
  emit_serialized(event, detail::dump(payload));
}

void AppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
  emit_to_serialized(label, event, detail::dump(payload));
}

void AppHandle::emit_serialized(const std::string& event, std::string json_payload) const {
  auto core = core_;
  run_on_main([core, event, text = std::move(json_payload)] {
    for (auto& [label, entry] : core->windows) detail::send_event(*core, *entry, event, text);
  });
}

void AppHandle::emit_to_serialized(const std::string& label, const std::string& event,
                                   std::string json_payload) const {
  auto core = core_;
  run_on_main([core, label, event, text = std::move(json_payload)] {
    if (WindowEntry* entry = core->find(label)) detail::send_event(*core, *entry, event, text);
  });
}

void AppHandle::eval(const std::string& label, const std::string& script) const {
  auto core = core_;
  run_on_main([core, label, script] {
    if (WindowEntry* entry = core->find(label))
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
}

void AppHandle::eval_result(const std::string& label, const std::string& script,
                            std::function<void(std::expected<Json, std::string>)> done) const {
  auto core = core_;
  run_on_main([core, label, script, done = std::move(done)]() mutable {
    WindowEntry* entry = core->find(label);
    if (entry == nullptr) {
      detail::guarded("eval result", [&] { done(std::unexpected(fmt::format("window {} not found", label))); });
      return;
    }
    using Done = std::function<void(std::expected<Json, std::string>)>;
    auto* boxed = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> callback(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::expected<Json, std::string> answer;
          if (value == nullptr) {
            answer = std::unexpected(std::string(error ? error->message : "evaluation failed"));
            g_clear_error(&error);
          } else {
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            answer = text ? Json::parse(text, nullptr, false) : Json();
            g_free(text);
            g_object_unref(value);
          }
          detail::guarded("eval result", [&] { (*callback)(std::move(answer)); });
        },
        boxed);
  });
}

std::vector<std::string> AppHandle::window_labels() const {
  auto core = core_;
  return main_sync(*core, [&] {
    std::vector<std::string> labels;
    for (auto& [label, entry] : core->windows) labels.push_back(label);
    return labels;
  }, std::vector<std::string>{});
}

bool AppHandle::window_exists(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry&) { return true; });
}

std::optional<bool> AppHandle::window_visible(const std::string& label) const {
  return with_window(core_, label, std::optional<bool>{},
                     [](WindowEntry& e) { return std::optional<bool>(gtk_widget_get_visible(e.window)); });
}

std::optional<bool> AppHandle::window_minimized(const std::string& label) const {
  return with_window(core_, label, std::optional<bool>{}, [](WindowEntry& e) {
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    return std::optional<bool>(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED));
  });
}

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

bool AppHandle::focus_window(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry& e) {
    gtk_window_present(GTK_WINDOW(e.window));
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
    return true;
  });
}

bool AppHandle::close_window(const std::string& label) const {
  return with_window(core_, label, false, [](WindowEntry& e) {
    gtk_widget_destroy(e.window);
    return true;
  });
}

bool AppHandle::navigate(const std::string& label, const std::string& url) const {
  return with_window(core_, label, false, [&](WindowEntry& e) {
    e.deferred_url.reset();
    webkit_web_view_load_uri(e.view, url.c_str());
    return true;
  });
}

std::optional<std::string> AppHandle::current_url(const std::string& label) const {
  return with_window(core_, label, std::optional<std::string>{}, [](WindowEntry& e) {
    const char* uri = webkit_web_view_get_uri(e.view);
    return std::optional<std::string>(uri ? uri : "");
  });
}

std::optional<std::string> AppHandle::window_title(const std::string& label) const {
  return with_window(core_, label, std::optional<std::string>{}, [](WindowEntry& e) {
    const char* title = gtk_window_get_title(GTK_WINDOW(e.window));
    return std::optional<std::string>(title ? title : "");
  });
}

void AppHandle::on_window_event(const std::string& label, std::function<void(WindowEvent&)> fn) const {
  auto core = core_;
  run_on_main([core, label, fn = std::move(fn)] {
    if (WindowEntry* entry = core->find(label)) entry->listeners.push_back(fn);
  });
}

}  // namespace shell
