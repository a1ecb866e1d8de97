// WebKit web-process extension: installs the page-side object __DESKTOP_INTERNALS__ in every
// document and carries its calls to the UI process.
//
// Each object is bound to the document it was installed in, not to the frame that shows it.
// When a document's global object is created (window-object-cleared, before any script of
// that document runs) the extension reads the document's security origin (`self.origin`:
// "null" when opaque, as in a sandboxed frame; the parent's for about:blank) and keeps it,
// with the identity of that global object, in a binding that only the object's closure can
// reach. A call then carries that origin, never the frame's current address, so a function
// kept by another document, or called while the frame is being navigated elsewhere, cannot
// borrow the origin of whatever the frame shows next. A call is refused at once, with the
// access-control text, when its document is no longer the frame's current one or is being
// unloaded (from its first pagehide until a later pageshow, so a page restored from the
// back-forward cache works again).
//
// Events: the UI process sends an event for one top-frame document that it judged by the
// origin announced here; it is delivered only while that document is still the current one.
// The UI process is told the names a document listens to (its first listener for each, and
// all of them again when the document is announced) and sends no other event: an event with
// no listener would only wake this process.
//
// Page-side API:
//   __DESKTOP_INTERNALS__.invoke(name, args)   -> Promise (resolves/rejects with JSON values)
//   __DESKTOP_INTERNALS__.listen(event, fn)    -> unlisten function; fn({event, payload})
//   __DESKTOP_INTERNALS__.unlisten(event, fn)  -> removes fn
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/gobject_ref.hpp"
#include "shell/unique_fd.hpp"

namespace {

constexpr const char* INVOKE_MESSAGE = "shell-invoke";
constexpr const char* DOCUMENT_MESSAGE = "shell-document";
constexpr const char* EVENT_MESSAGE = "shell-event";
constexpr const char* LISTENING_MESSAGE = "shell-listening";
constexpr const char* PAGE_EVENTS_KEY = "shell-event-target";

// The object is built in a closure so that the native entry points and the event dispatcher
// stay out of the page's reach. Everything the closure uses later is taken at install time,
// before any script of the document ran, so a page that replaces JSON, String or Promise
// changes nothing but its own calls. `event.isTrusted` cannot be forged, so only the
// browser's own pagehide/pageshow move the unloading mark; the listeners are the first ones
// registered, so they run before any of the page's.
constexpr const char* BOOTSTRAP = R"JS((function (native, hidden, shown, listening) {
  'use strict';
  const stringify = JSON.stringify;
  const toText = String;
  const PromiseCtor = Promise;
  const listeners = new Map();
  const api = {
    invoke(name, args) {
      return new PromiseCtor((resolve, reject) => {
        let text;
        try {
          text = stringify(args === undefined ? {} : args);
        } catch (error) {
          reject(toText(error));
          return;
        }
        native(toText(name), text === undefined ? '{}' : text, resolve, reject);
      });
    },
    listen(event, handler) {
      const key = toText(event);
      if (!listeners.has(key)) {
        listeners.set(key, new Set());
        listening(key);
      }
      listeners.get(key).add(handler);
      return () => api.unlisten(key, handler);
    },
    unlisten(event, handler) {
      const set = listeners.get(toText(event));
      if (set) set.delete(handler);
    },
  };
  const dispatch = function (event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, '__DESKTOP_INTERNALS__', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
  addEventListener('pagehide', (event) => { if (event.isTrusted) hidden(); }, true);
  addEventListener('pageshow', (event) => { if (event.isTrusted) shown(dispatch); }, true);
  return dispatch;
}))JS";

using shell::adopt;
using shell::Ref;
using shell::retain;

// The bytes of a JS string in UTF-8 with their length (an embedded NUL stays).
Ref<GBytes> string_bytes(JSCValue* value) {
  Ref<GBytes> bytes(jsc_value_to_string_as_bytes(value));
  return bytes ? std::move(bytes) : Ref<GBytes>(g_bytes_new(nullptr, 0));
}

std::string_view view_of(const Ref<GBytes>& bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return data ? std::string_view(data, size) : std::string_view();
}

// ---- documents ----

// One document that has the object installed. Shared by the native functions of its object;
// lives as long as the first of them.
struct Document {
  guint64 id = 0;                       // unique in this process, never reused
  std::string origin;                   // the document's security origin, as `self.origin`
  JSGlobalContextRef global = nullptr;  // identity of its global object; compared, never used
  bool unloading = false;               // from a pagehide until the next pageshow
  std::set<std::string> listened;       // events it has had a listener for: only these are sent
  Ref<WebKitWebPage> page;
  Ref<WebKitFrame> frame;

  // Whether this document is still the one its frame shows. Asked only while the global object
  // is alive (from one of its own functions, or through the dispatcher kept for events), so
  // its address cannot have been reused by another document's.
  bool current() const;

  // The origin as message text (a GVariant string must be UTF-8; an origin always is).
  const char* message_origin() const {
    return g_utf8_validate(origin.c_str(), -1, nullptr) ? origin.c_str() : "null";
  }
};
using DocumentRef = std::shared_ptr<Document>;

bool Document::current() const {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The global context is the one handle on a document's global object that the web
  // extension API offers without wrapping it in a new reference.
  return webkit_frame_get_javascript_global_context(frame.get()) == global;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

guint64 next_document_id() {
  static guint64 last = 0;
  return ++last;
}

// The top frame's document that receives events, with its dispatcher.
struct EventTarget {
  std::weak_ptr<Document> document;
  Ref<JSCValue> dispatch;
};

EventTarget& event_target(WebKitWebPage* page) {
  auto* target = static_cast<EventTarget*>(g_object_get_data(G_OBJECT(page), PAGE_EVENTS_KEY));
  if (target == nullptr) {
    target = new EventTarget();
    g_object_set_data_full(G_OBJECT(page), PAGE_EVENTS_KEY, target,
                           [](gpointer data) { delete static_cast<EventTarget*>(data); });
  }
  return *target;
}

// Tells the UI process which document its window's top frame now shows and its origin, so
// that events are judged by that origin and addressed to that document.
void announce(const DocumentRef& document, JSCValue* dispatch) {
  if (!webkit_frame_is_main_frame(document->frame.get())) return;
  EventTarget& target = event_target(document->page.get());
  target.document = document;
  target.dispatch.reset(dispatch ? JSC_VALUE(g_object_ref(dispatch)) : nullptr);
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("as"));
  for (const auto& event : document->listened) g_variant_builder_add(&events, "s", event.c_str());
  GVariant* params = g_variant_new("(tsas)", document->id, document->message_origin(), &events);
  webkit_web_page_send_message_to_view(
      document->page.get(), webkit_user_message_new(DOCUMENT_MESSAGE, params), nullptr, nullptr, nullptr);
}

// ---- calls ----

struct PendingCall {
  Ref<JSCValue> resolve;
  Ref<JSCValue> reject;
};

void settle_value(JSCValue* target, JSCValue* value) {
  const auto result = adopt(jsc_value_function_call(target, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

void settle(std::unique_ptr<PendingCall> call, bool ok, const char* json) {
  JSCValue* target = ok ? call->resolve.get() : call->reject.get();
  JSCContext* context = jsc_value_get_context(target);
  auto value = adopt(jsc_value_new_from_json(context, json));
  if (!value) value = adopt(jsc_value_new_null(context));
  settle_value(target, value.get());
}

// The access-control refusal, given by the web process itself for a document that may no
// longer call (the same text the UI process gives for an origin that is not granted).
void refuse(JSCValue* reject, const std::string& name) {
  const std::string text = "Command " + name + " not allowed by ACL";
  Ref<GBytes> bytes(g_bytes_new(text.data(), text.size()));
  const auto value = adopt(jsc_value_new_string_from_bytes(jsc_value_get_context(reject), bytes.get()));
  settle_value(reject, value.get());
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  g_autoptr(GError) error = nullptr;
  const auto reply =
      adopt(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  if (!reply) {
    settle(std::move(call), false, "\"the call could not be delivered\"");
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  gboolean ok = FALSE;
  const char* json = "null";
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)")))
    g_variant_get(params, "(b&s)", &ok, &json);
  settle(std::move(call), ok != FALSE, json);
}

// Argument texts from this size on travel in a sealed memory file instead of the message, so
// the UI process reads them where they lie instead of through several copies.
constexpr std::size_t SHARED_ARGS_FROM = 64 * 1024;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A memory file holding `text` and a terminating NUL, sealed against any change; none when it
// cannot be made (the text then goes in the message).
shell::UniqueFd sealed_text_file(std::string_view text) {
  shell::UniqueFd fd(memfd_create("shell-invoke-args", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  if (!write_all(fd.get(), text.data(), text.size()) || !write_all(fd.get(), "", 1) ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return {};
  return fd;
}

// Bytes as a GVariant byte array of exactly their length, and a NUL after them if asked.
GVariant* byte_array(std::string_view bytes, bool terminated) {
  if (!terminated) return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  auto* copy = static_cast<char*>(g_malloc(bytes.size() + 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, copy, bytes.size() + 1, TRUE, g_free, copy);
}

void native_invoke(JSCValue* name_value, const char* args_text, JSCValue* resolve, JSCValue* reject,
                   gpointer data) {
  const DocumentRef& document = *static_cast<DocumentRef*>(data);
  // Name and arguments keep their lengths from here to the UI process: a NUL inside either
  // is part of the text, never its end. The name comes with its length; the argument text is
  // JSON.stringify's, which never holds a NUL (it writes U+0000 as an escape), so as a C string
  // it is whole, and comes without the copy that the length would cost.
  const Ref<GBytes> name_bytes = string_bytes(name_value);
  const std::string_view name = view_of(name_bytes);
  if (document->unloading || !document->current()) {
    refuse(reject, std::string(name));
    return;
  }
  const std::string_view args = args_text != nullptr ? args_text : "{}";
  Ref<GUnixFDList> fds;
  GVariant* args_variant = nullptr;
  if (args.size() >= SHARED_ARGS_FROM) {
    if (shell::UniqueFd fd = sealed_text_file(args); fd) {
      const int taken = fd.release();
      fds = adopt(g_unix_fd_list_new_from_array(&taken, 1));  // takes the descriptor
      args_variant = byte_array({}, false);
    }
  }
  // The text goes with a terminating NUL, which the UI process's parser needs after the text.
  if (args_variant == nullptr) args_variant = byte_array(args, true);
  GVariant* params =
      g_variant_new("(@ay@aysb)", byte_array(name, false), args_variant, document->message_origin(),
                    webkit_frame_is_main_frame(document->frame.get()));
  auto* call = new PendingCall{retain(resolve), retain(reject)};
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(INVOKE_MESSAGE, params, fds.get())
                                   : webkit_user_message_new(INVOKE_MESSAGE, params);
  webkit_web_page_send_message_to_view(document->page.get(), message, nullptr, on_reply, call);
}

// The document's first listener for an event: the UI process sends the top frame's document
// only the events it listens to. A name that is not UTF-8 or holds a NUL names no event the UI
// process sends.
void native_listening(JSCValue* name_value, gpointer data) {
  const DocumentRef& document = *static_cast<DocumentRef*>(data);
  const Ref<GBytes> name_bytes = string_bytes(name_value);
  const std::string_view name = view_of(name_bytes);
  if (name.find('\0') != std::string_view::npos ||
      !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    return;
  if (!document->listened.emplace(name).second) return;
  if (!webkit_frame_is_main_frame(document->frame.get())) return;
  if (event_target(document->page.get()).document.lock() != document) return;
  const std::string text(name);
  GVariant* params = g_variant_new("(tss)", document->id, document->message_origin(), text.c_str());
  webkit_web_page_send_message_to_view(
      document->page.get(), webkit_user_message_new(LISTENING_MESSAGE, params), nullptr, nullptr, nullptr);
}

void native_hidden(gpointer data) {
  (*static_cast<DocumentRef*>(data))->unloading = true;
}

void native_shown(JSCValue* dispatch, gpointer data) {
  const DocumentRef& document = *static_cast<DocumentRef*>(data);
  document->unloading = false;
  // A page back from the back-forward cache is its frame's current document again.
  if (document->current() && jsc_value_is_function(dispatch)) announce(document, dispatch);
}

gpointer share(const DocumentRef& document) {
  return new DocumentRef(document);
}
void unshare(gpointer data) {
  delete static_cast<DocumentRef*>(data);
}

// The document's security origin, read before any of its scripts ran.
std::string read_origin(JSCContext* context) {
  Ref<JSCValue> value(jsc_context_evaluate(context, "self.origin", -1));
  std::string origin = value && jsc_value_is_string(value.get())
                           ? std::string(view_of(string_bytes(value.get())))
                           : std::string("null");
  jsc_context_clear_exception(context);
  return origin.empty() ? "null" : origin;
}

void install(JSCContext* context, const DocumentRef& document) {
  Ref<JSCValue> invoke(jsc_value_new_function(context, nullptr, G_CALLBACK(native_invoke), share(document),
                                              unshare, G_TYPE_NONE, 4, JSC_TYPE_VALUE, G_TYPE_STRING,
                                              JSC_TYPE_VALUE, JSC_TYPE_VALUE));
  Ref<JSCValue> hidden(jsc_value_new_function(context, nullptr, G_CALLBACK(native_hidden), share(document),
                                              unshare, G_TYPE_NONE, 0));
  Ref<JSCValue> shown(jsc_value_new_function(context, nullptr, G_CALLBACK(native_shown), share(document),
                                             unshare, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
  Ref<JSCValue> listening(jsc_value_new_function(context, nullptr, G_CALLBACK(native_listening),
                                                 share(document), unshare, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
  Ref<JSCValue> bootstrap(jsc_context_evaluate(context, BOOTSTRAP, -1));
  Ref<JSCValue> dispatch;
  if (bootstrap && jsc_value_is_function(bootstrap.get()))
    dispatch.reset(jsc_value_function_call(bootstrap.get(), JSC_TYPE_VALUE, invoke.get(), JSC_TYPE_VALUE,
                                           hidden.get(), JSC_TYPE_VALUE, shown.get(), JSC_TYPE_VALUE,
                                           listening.get(), G_TYPE_NONE));
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_warning("desktop internals not installed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  if (dispatch && jsc_value_is_function(dispatch.get())) announce(document, dispatch.get());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  Ref<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  auto document = std::make_shared<Document>();
  document->id = next_document_id();
  document->origin = read_origin(context.get());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  document->global = webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
  document->page.reset(WEBKIT_WEB_PAGE(g_object_ref(page)));
  document->frame.reset(WEBKIT_FRAME(g_object_ref(frame)));
  install(context.get(), document);
}

// ---- events ----

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), EVENT_MESSAGE) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tsss)"))) return TRUE;
  guint64 id = 0;
  const char* origin = nullptr;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(t&s&s&s)", &id, &origin, &event, &payload);
  // Only to the document the UI process judged, while it is still shown and not unloading.
  EventTarget& target = event_target(page);
  DocumentRef document = target.document.lock();
  if (!document || !target.dispatch || document->id != id || document->origin != origin ||
      document->unloading || !document->current())
    return TRUE;
  JSCContext* context = jsc_value_get_context(target.dispatch.get());
  const auto name = adopt(jsc_value_new_string(context, event));
  auto value = adopt(jsc_value_new_from_json(context, payload));
  if (!value) value = adopt(jsc_value_new_null(context));
  // The dispatcher may run page code that navigates: keep it alive through the call.
  const Ref<JSCValue> dispatch = retain(target.dispatch.get());
  const auto result = adopt(jsc_value_function_call(dispatch.get(), JSC_TYPE_VALUE, name.get(),
                                                    JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
