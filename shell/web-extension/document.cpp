/*
 * Keeps, for each page, the top-frame window that receives events, and tells the UI process about
 * it through one-way messages. announce makes a window the target and sends its id, origin and all
 * the names it has listened to so far; listening then sends each new name singly, while that
 * window is still the target. A name recorded at any other time waits for the next announce.
 * Nothing here locks, so the shared id counter and targets rely on calls coming from one thread.
 */
#include "document.hpp"

#include "shell/page_limits.hpp"

namespace shell::bridge {
namespace {

constexpr const char* DOCUMENT_MESSAGE = "shell-document";
constexpr const char* LISTENING_MESSAGE = "shell-listening";
constexpr const char* PAGE_EVENTS_KEY = "shell-event-target";

}  // namespace

WebKitScriptWorld* own_world() {
  // Made on the first call and kept for the life of the process. The mark that install leaves on a
  // window can only be found again through this same world.
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
JSGlobalContextRef page_context(WebKitFrame* frame) {
  return webkit_frame_get_javascript_global_context(frame);
}
JSGlobalContextRef own_context(WebKitFrame* frame) {
  return webkit_frame_get_javascript_context_for_script_world(frame, own_world());
}
G_GNUC_END_IGNORE_DEPRECATIONS

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name) {
  const js::String key(name);
  // A missing property gives undefined, not null, and an exception from a getter is dropped, so
  // callers check the type of what they get.
  return JSObjectGetProperty(ctx, object, key.get(), nullptr);
}

void set_property(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value,
                  JSPropertyAttributes attributes) {
  const js::String key(name);
  JSObjectSetProperty(ctx, object, key.get(), value, attributes, nullptr);
}

std::string text_of(JSContextRef ctx, JSValueRef value) {
  // Converting an object can run its own toString, which may throw; the string is then null.
  const js::String string(JSValueToStringCopy(ctx, value, nullptr));
  return string ? std::string(js::utf8_of(string.get()).view()) : std::string();
}

std::string Document::origin() const {
  const JSGlobalContextRef ctx = own_context(frame.get());
  const JSValueRef value = property(ctx, JSContextGetGlobalObject(ctx), "origin");
  // Only a real string is accepted, without conversion. Anything else becomes "null", the text an
  // opaque origin has.
  std::string origin = value != nullptr && JSValueIsString(ctx, value) ? text_of(ctx, value) : std::string();
  // A GVariant string must be UTF-8 without a NUL; an origin always is.
  if (origin.empty() || origin.find('\0') != std::string::npos ||
      !g_utf8_validate(origin.data(), static_cast<gssize>(origin.size()), nullptr))
    origin = "null";
  return origin;
}

guint64 next_document_id() {
  // The first id is 1, so the 0 a new Document starts with never names an announced one.
  static guint64 last = 0;
  return ++last;
}

EventTarget& event_target(WebKitWebPage* page) {
  auto* target = static_cast<EventTarget*>(g_object_get_data(G_OBJECT(page), PAGE_EVENTS_KEY));
  if (target == nullptr) {
    target = new EventTarget();
    // The page owns the target and deletes it when it is finalized, so the returned reference must
    // not outlive the page.
    g_object_set_data_full(G_OBJECT(page), PAGE_EVENTS_KEY, target,
                           [](gpointer data) { delete static_cast<EventTarget*>(data); });
  }
  return *target;
}

void announce(const DocumentRef& document, JSContextRef ctx, JSValueRef dispatch) {
  if (!webkit_frame_is_main_frame(document->frame.get())) return;
  EventTarget& target = event_target(document->page.get());
  target.document = document;
  // Without a dispatcher object the target holds an empty one, and on_page_message drops the
  // events.
  target.dispatch = JSValueIsObject(ctx, dispatch) ? js::Kept(ctx, dispatch) : js::Kept();
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("as"));
  for (const auto& event : document->listened) g_variant_builder_add(&events, "s", event.c_str());
  // g_variant_new consumes the builder, so it needs no clearing afterwards.
  GVariant* params = g_variant_new("(tsas)", document->id, document->origin().c_str(), &events);
  webkit_web_page_send_message_to_view(
      document->page.get(), webkit_user_message_new(DOCUMENT_MESSAGE, params), nullptr, nullptr, nullptr);
}

void listening(const DocumentRef& document, const std::string& name) {
  if (!shell::is_valid_event_name(name)) return;
  // Recorded before the checks below, so a name that cannot be sent now still goes out with the
  // next announce. A second listener for the same event stops here.
  if (!document->listened.emplace(name).second) return;
  if (!webkit_frame_is_main_frame(document->frame.get()) || !document->current()) return;
  if (event_target(document->page.get()).document.lock() != document) return;
  GVariant* params = g_variant_new("(tss)", document->id, document->origin().c_str(), name.c_str());
  webkit_web_page_send_message_to_view(
      document->page.get(), webkit_user_message_new(LISTENING_MESSAGE, params), nullptr, nullptr, nullptr);
}

}  // namespace shell::bridge
