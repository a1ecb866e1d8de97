// The windows the web-process extension has bridged, and what it tells the UI process of them:
// which document a window's top frame shows (with its security origin, read in the extension's
// own script world) and the events that document listens to. Also the few JavaScriptCore
// helpers the extension's parts share.
#pragma once

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <set>
#include <string>

#include "js_values.hpp"
#include "common/gobject_ref.hpp"

namespace shell::bridge {

// The extension's own script world: page script never runs in it and never holds any of its
// objects, so what it reads of a window is WebKit's.
WebKitScriptWorld* own_world();
// The global contexts of a frame's current window in the page's world and in our own. The
// JavaScriptCore C API is used for everything that runs in a window: it alone makes promises
// and writes JSON with the engine's own code.
JSGlobalContextRef page_context(WebKitFrame* frame);
JSGlobalContextRef own_context(WebKitFrame* frame);

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name);
void set_property(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value,
                  JSPropertyAttributes attributes);
// The text of a value (ToString; a failure gives "").
std::string text_of(JSContextRef ctx, JSValueRef value);

// One window that has the bridge. Shared by the native functions made for it; lives as long as
// the last of them.
struct Document {
  guint64 id = 0;                       // unique in this process, never reused
  JSGlobalContextRef global = nullptr;  // the window's global in the page's world; compared, never used
  bool unloading = false;               // from a pagehide until the next pageshow
  std::set<std::string> listened;       // events it has had a listener for: only these are sent
  sys::Ref<WebKitWebPage> page;
  sys::Ref<WebKitFrame> frame;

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

// A new document id, unique in this process and never reused.
guint64 next_document_id();

// The top frame's window that receives events, with its dispatcher.
struct EventTarget {
  std::weak_ptr<Document> document;
  js::Kept dispatch;
};

EventTarget& event_target(WebKitWebPage* page);

// Tells the UI process which document its window's top frame now shows and its origin, so
// that events are judged by that origin and addressed to that document.
void announce(const DocumentRef& document, JSContextRef ctx, JSValueRef dispatch);

// The document's first listener for an event: the UI process sends the top frame's document
// only the events it listens to. A name that is not a valid event name (too long, or a
// character events never have) names no event the UI process sends: it is neither kept nor
// told.
void listening(const DocumentRef& document, const std::string& name);

}  // namespace shell::bridge
