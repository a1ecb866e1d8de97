// WebKit web-process extension: installs the page-side object __DESKTOP_INTERNALS__ in every
// window and carries its calls to the UI process.
//
// Nothing the bridge relies on comes from the page's world. A page can reach a window before
// the bridge does (a frame's initial empty document whose scripts a sandbox keeps off, which a
// same-origin page then reuses for its own document) and replace `self`, JSON, Promise or any
// prototype's members there. So:
// - the calling document's security origin is read, when a call is made, from the extension's
//   own script world, where the window's `self.origin` is WebKit's and page script never runs;
// - the page-side object is built from native functions (arguments serialised by the engine's
//   own JSON writer, promises made by the engine) and a script that looks up no global name;
// - a window gets the bridge once: a mark in the extension's own world, which lives as long as
//   the window, tells a reused window from a new one.
//
// Each object is bound to the window it was installed in, not to the frame that shows it. A
// call is refused at once, with the access-control text, when its window is no longer the
// frame's current one or its document is being unloaded (from its first pagehide until a later
// pageshow, so a page restored from the back-forward cache works again); a function kept by
// another document therefore never carries the origin of whatever the frame shows next.
//
// Events: the UI process sends an event for one top-frame document that it judged by the
// origin announced here; it is delivered only while that document is still the current one
// and still has that origin.
//
// Page-side API:
//   __DESKTOP_INTERNALS__.invoke(name, args)   -> Promise (resolves/rejects with JSON values)
//   __DESKTOP_INTERNALS__.listen(event, fn)    -> unlisten function; fn({event, payload})
//   __DESKTOP_INTERNALS__.unlisten(event, fn)  -> removes fn
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "js_values.hpp"
#include "scripts.hpp"
#include "shell/gobject_ref.hpp"
#include "shell/sealed_text.hpp"
#include "shell/unique_fd.hpp"

namespace {

constexpr const char* INVOKE_MESSAGE = "shell-invoke";
constexpr const char* DOCUMENT_MESSAGE = "shell-document";
constexpr const char* EVENT_MESSAGE = "shell-event";
constexpr const char* PAGE_EVENTS_KEY = "shell-event-target";
// The property of the extension's own global object that marks a bridged window.
constexpr const char* MARK = "bridge";
constexpr const char* PAGE_OBJECT = "__DESKTOP_INTERNALS__";

using shell::adopt;
using shell::Ref;
using shell::retain;
namespace js = shell::js;

// The extension's own script world: page script never runs in it and never holds any of its
// objects, so what it reads of a window is WebKit's.
WebKitScriptWorld* own_world() {
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The global contexts of a frame's current window in the page's world and in our own. The
// JavaScriptCore C API is used for everything that runs in a window: it alone makes promises
// and writes JSON with the engine's own code.
JSGlobalContextRef page_context(WebKitFrame* frame) {
  return webkit_frame_get_javascript_global_context(frame);
}
JSGlobalContextRef own_context(WebKitFrame* frame) {
  return webkit_frame_get_javascript_context_for_script_world(frame, own_world());
}
G_GNUC_END_IGNORE_DEPRECATIONS

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name) {
  const js::String key(name);
  return JSObjectGetProperty(ctx, object, key.get(), nullptr);
}

void set_property(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value,
                  JSPropertyAttributes attributes) {
  const js::String key(name);
  JSObjectSetProperty(ctx, object, key.get(), value, attributes, nullptr);
}

// The text of a value (ToString; a failure gives "").
std::string text_of(JSContextRef ctx, JSValueRef value) {
  const js::String string(JSValueToStringCopy(ctx, value, nullptr));
  return string ? std::string(js::utf8_of(string.get()).view()) : std::string();
}

// ---- windows ----

// One window that has the bridge. Shared by the native functions made for it; lives as long as
// the last of them.
struct Document {
  guint64 id = 0;                       // unique in this process, never reused
  JSGlobalContextRef global = nullptr;  // the window's global in the page's world; compared, never used
  bool unloading = false;               // from a pagehide until the next pageshow
  Ref<WebKitWebPage> page;
  Ref<WebKitFrame> frame;

  // Whether this window is still the one its frame shows. Asked only while the window's
  // global object is alive (from one of its own functions, or through the dispatcher kept for
  // events), so its address cannot have been reused by another window's.
  bool current() const { return page_context(frame.get()) == global; }

  // The security origin of the document the window shows now ("null" when opaque, as in a
  // sandboxed frame; the parent's for about:blank), read in our own world. Only for a current
  // window: it is read from the frame.
  std::string origin() const;
};
using DocumentRef = std::shared_ptr<Document>;

std::string Document::origin() const {
  const JSGlobalContextRef ctx = own_context(frame.get());
  const JSValueRef value = property(ctx, JSContextGetGlobalObject(ctx), "origin");
  std::string origin = value != nullptr && JSValueIsString(ctx, value) ? text_of(ctx, value) : std::string();
  // A GVariant string must be UTF-8 without a NUL; an origin always is.
  if (origin.empty() || origin.find('\0') != std::string::npos ||
      !g_utf8_validate(origin.data(), static_cast<gssize>(origin.size()), nullptr))
    origin = "null";
  return origin;
}

guint64 next_document_id() {
  static guint64 last = 0;
  return ++last;
}

// The native functions, each bound to its window's record through its private data.
enum class NativeKind { send, report, hidden, shown, mark };
struct Native {
  NativeKind kind;
  DocumentRef document;
};

JSValueRef call_native(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef* exception);

JSClassRef native_class() {
  static JSClassRef klass = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.attributes = kJSClassAttributeNoAutomaticPrototype;
    definition.className = "DesktopInternalsNative";
    definition.callAsFunction = call_native;
    definition.finalize = [](JSObjectRef object) { delete static_cast<Native*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return klass;
}

JSObjectRef make_native(JSContextRef ctx, NativeKind kind, const DocumentRef& document) {
  return JSObjectMake(ctx, native_class(), new Native{kind, document});
}

// The top frame's window that receives events, with its dispatcher.
struct EventTarget {
  std::weak_ptr<Document> document;
  js::Kept dispatch;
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
void announce(const DocumentRef& document, JSContextRef ctx, JSValueRef dispatch) {
  if (!webkit_frame_is_main_frame(document->frame.get())) return;
  EventTarget& target = event_target(document->page.get());
  target.document = document;
  target.dispatch = JSValueIsObject(ctx, dispatch) ? js::Kept(ctx, dispatch) : js::Kept();
  GVariant* params = g_variant_new("(ts)", document->id, document->origin().c_str());
  webkit_web_page_send_message_to_view(
      document->page.get(), webkit_user_message_new(DOCUMENT_MESSAGE, params), nullptr, nullptr, nullptr);
}

// ---- calls ----

struct PendingCall {
  js::Kept resolve;
  js::Kept reject;
};

void settle_value(const js::Kept& target, JSValueRef value) {
  JSObjectCallAsFunction(target.context(), target.object(), nullptr, 1, &value, nullptr);
}

void settle(const PendingCall& call, bool ok, const char* json) {
  const js::Kept& target = ok ? call.resolve : call.reject;
  const js::String text(json);
  JSValueRef value = JSValueMakeFromJSONString(target.context(), text.get());
  if (value == nullptr) value = JSValueMakeNull(target.context());
  settle_value(target, value);
}

// The access-control refusal, given by the web process itself for a window that may no longer
// call (the same text the UI process gives for an origin that is not granted).
JSValueRef refusal(JSContextRef ctx, std::string_view name) {
  return js::string_value(ctx, "Command " + std::string(name) + " not allowed by ACL");
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  g_autoptr(GError) error = nullptr;
  const auto reply =
      adopt(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  if (!reply) {
    settle(*call, false, "\"the call could not be delivered\"");
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  gboolean ok = FALSE;
  const char* json = "null";
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)")))
    g_variant_get(params, "(b&s)", &ok, &json);
  // A large answer comes in a sealed memory file instead of the message.
  std::optional<shell::sealed_text::Mapped> mapped;
  if (GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get()); fds != nullptr) {
    const shell::UniqueFd fd(g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1);
    if (fd) mapped = shell::sealed_text::map(fd.get());
    json = mapped ? mapped->c_str() : "\"the answer could not be read\"";
  }
  settle(*call, ok != FALSE, json);
}

// Bytes as a GVariant byte array of exactly their length, and a NUL after them if asked.
GVariant* byte_array(std::string_view bytes, bool terminated) {
  if (!terminated) return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  auto* copy = static_cast<char*>(g_malloc(bytes.size() + 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, copy, bytes.size() + 1, TRUE, g_free, copy);
}

// invoke(name, args): a promise, settled by the UI process's answer. The arguments are written
// by the engine's own JSON writer (a replaced JSON.stringify is never called; a `toJSON` of the
// page's values is, as the page asked).
JSValueRef send(JSContextRef ctx, const DocumentRef& document, size_t argc, const JSValueRef argv[]) {
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, nullptr);
  if (promise == nullptr) return JSValueMakeUndefined(ctx);
  const auto fail = [&](JSValueRef reason) {
    JSObjectCallAsFunction(ctx, reject, nullptr, 1, &reason, nullptr);
    return promise;
  };

  JSValueRef exception = nullptr;
  const JSValueRef args = argc > 1 ? argv[1] : JSValueMakeUndefined(ctx);
  js::String args_text;
  if (!JSValueIsUndefined(ctx, args))
    args_text = js::String(JSValueCreateJSONString(ctx, args, 0, &exception));
  if (exception != nullptr) return fail(js::string_value(ctx, text_of(ctx, exception)));
  const js::String name_text(
      JSValueToStringCopy(ctx, argc > 0 ? argv[0] : JSValueMakeUndefined(ctx), &exception));
  if (exception != nullptr) return fail(exception);
  // Name and arguments keep their lengths from here to the UI process: a NUL inside either
  // is part of the text, never its end.
  const js::Utf8 name = js::utf8_of(name_text.get());
  if (document->unloading || !document->current()) return fail(refusal(ctx, name.view()));
  js::Utf8 written;
  if (args_text) written = js::utf8_of(args_text.get());
  const std::string_view text = args_text ? written.view() : std::string_view("{}");

  Ref<GUnixFDList> fds;
  GVariant* args_variant = nullptr;
  if (text.size() >= shell::sealed_text::SHARED_FROM) {
    if (shell::UniqueFd fd = shell::sealed_text::make(text); fd) {
      const int taken = fd.release();
      fds = adopt(g_unix_fd_list_new_from_array(&taken, 1));  // takes the descriptor
      args_variant = byte_array({}, false);
    }
  }
  // The text goes with a terminating NUL, which the UI process's parser needs after the text.
  if (args_variant == nullptr) args_variant = byte_array(text, true);
  GVariant* params =
      g_variant_new("(@ay@aysb)", byte_array(name.view(), false), args_variant, document->origin().c_str(),
                    webkit_frame_is_main_frame(document->frame.get()));
  auto* call = new PendingCall{js::Kept(ctx, resolve), js::Kept(ctx, reject)};
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(INVOKE_MESSAGE, params, fds.get())
                                   : webkit_user_message_new(INVOKE_MESSAGE, params);
  webkit_web_page_send_message_to_view(document->page.get(), message, nullptr, on_reply, call);
  return promise;
}

JSValueRef call_native(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef*) {
  const auto* native = static_cast<const Native*>(JSObjectGetPrivate(function));
  if (native == nullptr) return JSValueMakeUndefined(ctx);
  const DocumentRef& document = native->document;
  switch (native->kind) {
    case NativeKind::send:
      return send(ctx, document, argc, argv);
    case NativeKind::report:
      // What a listener threw: the page's own failure, noted where its developer can see it.
      g_message("a desktop event listener failed: %s",
                argc > 0 ? text_of(ctx, argv[0]).c_str() : "(no reason)");
      break;
    case NativeKind::hidden:
      document->unloading = true;
      break;
    case NativeKind::shown:
      document->unloading = false;
      // A page back from the back-forward cache is its frame's current document again.
      if (argc > 0 && document->current()) announce(document, page_context(document->frame.get()), argv[0]);
      break;
    case NativeKind::mark:
      break;
  }
  return JSValueMakeUndefined(ctx);
}

// Runs `source` (a function expression) in `ctx` and calls it with `args`; null on failure.
JSValueRef run(JSContextRef ctx, const char* source, std::initializer_list<JSValueRef> args) {
  const js::String script(source);
  const JSValueRef function = JSEvaluateScript(ctx, script.get(), nullptr, nullptr, 1, nullptr);
  if (function == nullptr || !JSValueIsObject(ctx, function)) return nullptr;
  return JSObjectCallAsFunction(ctx, const_cast<JSObjectRef>(function), nullptr, args.size(), args.begin(),
                                nullptr);
}

void install(WebKitWebPage* page, WebKitFrame* frame) {
  const JSGlobalContextRef own = own_context(frame);
  const JSObjectRef own_global = JSContextGetGlobalObject(own);
  const JSGlobalContextRef ctx = page_context(frame);

  // A window reused for a new document (same origin as its initial empty one) keeps its
  // bridge, whose calls now carry the new document's origin; it is announced again.
  if (const JSValueRef mark = property(own, own_global, MARK);
      mark != nullptr && JSValueIsObjectOfClass(own, mark, native_class())) {
    const auto* native = static_cast<const Native*>(JSObjectGetPrivate(const_cast<JSObjectRef>(mark)));
    const JSValueRef dispatch = property(own, const_cast<JSObjectRef>(mark), "dispatch");
    if (native != nullptr && dispatch != nullptr) announce(native->document, ctx, dispatch);
    return;
  }

  auto document = std::make_shared<Document>();
  document->id = next_document_id();
  document->global = ctx;
  document->page = retain(page);
  document->frame = retain(frame);

  const JSValueRef built =
      run(ctx, shell::bridge_scripts::PAGE,
          {make_native(ctx, NativeKind::send, document), make_native(ctx, NativeKind::report, document)});
  if (built == nullptr || !JSValueIsObject(ctx, built)) {
    g_warning("desktop internals not installed");
    return;
  }
  const auto parts = const_cast<JSObjectRef>(built);
  const JSValueRef dispatch = property(ctx, parts, "dispatch");
  const JSObjectRef api = JSObjectMake(ctx, nullptr, nullptr);
  for (const char* name : {"invoke", "listen", "unlisten"})
    set_property(ctx, api, name, property(ctx, parts, name),
                 kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete);
  set_property(ctx, JSContextGetGlobalObject(ctx), PAGE_OBJECT, api,
               kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete | kJSPropertyAttributeDontEnum);

  // The mark keeps the window's record and its dispatcher with the window, in our own world.
  const JSObjectRef mark = make_native(own, NativeKind::mark, document);
  set_property(own, mark, "dispatch", dispatch, kJSPropertyAttributeNone);
  set_property(own, own_global, MARK, mark, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete);
  run(own, shell::bridge_scripts::OWN,
      {make_native(own, NativeKind::hidden, document), make_native(own, NativeKind::shown, document),
       dispatch});

  announce(document, ctx, dispatch);
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  install(page, frame);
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
  // Only to the document the UI process judged, while it is still shown, not unloading, and
  // of the origin that was judged.
  EventTarget& target = event_target(page);
  DocumentRef document = target.document.lock();
  if (!document || !target.dispatch || document->id != id || document->unloading || !document->current() ||
      document->origin() != origin)
    return TRUE;
  // The dispatcher may run page code that navigates and replaces the target: hold it through
  // the call.
  const js::Kept dispatch(target.dispatch.context(), target.dispatch.value());
  const JSGlobalContextRef ctx = dispatch.context();
  const js::String name_text(event);
  const js::String payload_text(payload);
  JSValueRef value = JSValueMakeFromJSONString(ctx, payload_text.get());
  if (value == nullptr) value = JSValueMakeNull(ctx);
  const JSValueRef args[] = {JSValueMakeString(ctx, name_text.get()), value};
  JSObjectCallAsFunction(ctx, dispatch.object(), nullptr, 2, args, nullptr);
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
