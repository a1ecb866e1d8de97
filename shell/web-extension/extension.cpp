// WebKit web-process extension: installs the page-side object __DESKTOP_INTERNALS__ in every
// window and carries its calls to the UI process (the windows it tracks: document.hpp; a call on
// its way: page_call.hpp).
//
// Nothing the bridge relies on comes from the page's world. A page can reach a window before
// the bridge does (a frame's initial empty document whose scripts a sandbox keeps off, which a
// same-origin page then reuses for its own document) and replace `self`, JSON, Promise or any
// prototype's members there. So:
// - the calling document's security origin is read, when a call is made, from the extension's
//   own script world, where the window's `self.origin` is WebKit's and page script never runs;
// - the page-side object is built from native functions (arguments serialised by the engine's
//   own JSON writer, their long strings taken out by a script of our own world, promises made by
//   the engine) and a script that looks up no global name;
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
// and still has that origin. The UI process is told the names a document listens to (its
// first listener for each, and all of them again when the document is announced) and sends no
// other event: an event with no listener would only wake this process.
//
// Page-side API:
//   __DESKTOP_INTERNALS__.invoke(name, args)   -> Promise (resolves/rejects with JSON values)
//   __DESKTOP_INTERNALS__.listen(event, fn)    -> unlisten function; fn({event, payload})
//   __DESKTOP_INTERNALS__.unlisten(event, fn)  -> removes fn
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "document.hpp"
#include "js_values.hpp"
#include "page_call.hpp"
#include "scripts.hpp"
#include "shell/page_limits.hpp"
#include "shell/sealed_text.hpp"
#include "common/unique_fd.hpp"

namespace {

using namespace shell::bridge;
namespace js = shell::js;

constexpr const char* EVENT_MESSAGE = "shell-event";
// The property of the extension's own global object that marks a bridged window.
constexpr const char* MARK = "bridge";
constexpr const char* PAGE_OBJECT = "__DESKTOP_INTERNALS__";

// The native functions, each bound to its window's record through its private data.
enum class NativeKind { send, report, listening, hidden, shown, mark };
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
                argc > 0 ? shell::shown(text_of(ctx, argv[0])).c_str() : "(no reason)");
      break;
    case NativeKind::listening:
      // The page's names are all text (the script made them so); one too long to name an
      // event is not even copied.
      if (argc > 0 && JSValueIsString(ctx, argv[0])) {
        const js::String name(JSValueToStringCopy(ctx, argv[0], nullptr));
        if (name && JSStringGetLength(name.get()) <= shell::MAX_EVENT_NAME_BYTES)
          listening(document, std::string(js::utf8_of(name.get()).view()));
      }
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
  document->page = sys::retain(page);
  document->frame = sys::retain(frame);

  const JSValueRef built =
      run(ctx, shell::bridge_scripts::PAGE,
          {make_native(ctx, NativeKind::send, document), make_native(ctx, NativeKind::report, document),
           make_native(ctx, NativeKind::listening, document)});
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
  // An event the page never listened to is not even read: its payload may be large.
  if (!document->listened.contains(event)) return TRUE;
  // The dispatcher may run page code that navigates and replaces the target: hold it through
  // the call.
  const js::Kept dispatch(target.dispatch.context(), target.dispatch.value());
  const JSGlobalContextRef ctx = dispatch.context();
  // A large payload comes in a sealed memory file instead of the message.
  std::optional<shell::sealed_text::Mapped> mapped;
  if (GUnixFDList* fds = webkit_user_message_get_fd_list(message); fds != nullptr) {
    const sys::UniqueFd fd(g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1);
    if (fd) mapped = shell::sealed_text::map(fd.get());
    if (!mapped) return TRUE;
    payload = mapped->c_str();
  }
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
