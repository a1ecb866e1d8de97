// WebKit web-process extension: installs the page-side object __DESKTOP_INTERNALS__ in every
// frame. Its invoke(name, args) sends the call to the UI process together with the URL of
// the frame that called, read here in the web process, so a page cannot claim another origin.
// Events from the UI process are delivered to the listeners of the top frame.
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

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* DISPATCH_KEY = "shell-event-dispatch";

// The object is built in a closure so that the native entry point and the event dispatcher
// stay out of the page's reach.
constexpr const char* BOOTSTRAP = R"JS((function (native) {
  'use strict';
  const listeners = new Map();
  const api = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        let text;
        try {
          text = JSON.stringify(args === undefined ? {} : args);
        } catch (error) {
          reject(String(error));
          return;
        }
        native(String(name), text === undefined ? '{}' : text, resolve, reject);
      });
    },
    listen(event, handler) {
      const key = String(event);
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(handler);
      return () => api.unlisten(key, handler);
    },
    unlisten(event, handler) {
      const set = listeners.get(String(event));
      if (set) set.delete(handler);
    },
  };
  Object.defineProperty(window, '__DESKTOP_INTERNALS__', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
  return function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
}))JS";

struct Caller {
  WebKitWebPage* page;
  WebKitFrame* frame;
};

struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(PendingCall* call, bool ok, const char* json) {
  JSCValue* target = ok ? call->resolve : call->reject;
  JSCContext* context = jsc_value_get_context(target);
  JSCValue* value = jsc_value_new_from_json(context, json);
  if (value == nullptr) value = jsc_value_new_null(context);
  JSCValue* result = jsc_value_function_call(target, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  g_object_unref(value);
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply == nullptr) {
    gchar* quoted = g_strdup_printf("\"%s\"", "the call could not be delivered");
    settle(call, false, quoted);
    g_free(quoted);
    g_clear_error(&error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  gboolean ok = FALSE;
  const char* json = "null";
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)")))
    g_variant_get(params, "(b&s)", &ok, &json);
  settle(call, ok != FALSE, json);
  g_object_unref(reply);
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

// A memory file holding `text` and its terminating NUL, sealed against any change; -1 when
// it cannot be made (the text then goes in the message).
int sealed_text_file(const char* text, std::size_t size) {
  const int fd = memfd_create("shell-invoke-args", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!write_all(fd, text, size + 1) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void native_invoke(const char* name, const char* args, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* caller = static_cast<Caller*>(data);
  const char* uri = webkit_frame_get_uri(caller->frame);
  if (args == nullptr) args = "{}";
  const std::size_t size = std::strlen(args);
  GUnixFDList* fds = nullptr;
  if (size >= SHARED_ARGS_FROM) {
    if (const int fd = sealed_text_file(args, size); fd >= 0) {
      fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
      args = "";
    }
  }
  GVariant* params = g_variant_new("(sssb)", name ? name : "", args, uri ? uri : "",
                                   webkit_frame_is_main_frame(caller->frame));
  auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list("shell-invoke", params, fds)
                                   : webkit_user_message_new("shell-invoke", params);
  if (fds != nullptr) g_object_unref(fds);
  webkit_web_page_send_message_to_view(caller->page, message, nullptr, on_reply, call);
}

void free_caller(gpointer data) {
  auto* caller = static_cast<Caller*>(data);
  g_object_unref(caller->page);
  g_object_unref(caller->frame);
  delete caller;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* caller = new Caller{WEBKIT_WEB_PAGE(g_object_ref(page)), WEBKIT_FRAME(g_object_ref(frame))};
  JSCValue* native = jsc_value_new_function(context, nullptr, G_CALLBACK(native_invoke), caller, free_caller,
                                            G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE,
                                            JSC_TYPE_VALUE);
  JSCValue* bootstrap = jsc_context_evaluate(context, BOOTSTRAP, -1);
  JSCValue* dispatch = nullptr;
  if (bootstrap != nullptr && jsc_value_is_function(bootstrap))
    dispatch = jsc_value_function_call(bootstrap, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  // Events go to the top frame's listeners: its dispatcher is kept on the page.
  if (webkit_frame_is_main_frame(frame)) {
    if (dispatch != nullptr && jsc_value_is_function(dispatch)) {
      g_object_set_data_full(G_OBJECT(page), DISPATCH_KEY, g_object_ref(dispatch), g_object_unref);
    } else {
      g_object_set_data(G_OBJECT(page), DISPATCH_KEY, nullptr);
    }
  }
  if (dispatch != nullptr) g_object_unref(dispatch);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_warning("desktop internals not installed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  if (bootstrap != nullptr) g_object_unref(bootstrap);
  g_object_unref(native);
  g_object_unref(context);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), "shell-event") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(&s&s)", &event, &payload);
  auto* dispatch = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), DISPATCH_KEY));
  if (dispatch == nullptr) return TRUE;
  JSCContext* context = jsc_value_get_context(dispatch);
  JSCValue* name = jsc_value_new_string(context, event);
  JSCValue* value = jsc_value_new_from_json(context, payload);
  if (value == nullptr) value = jsc_value_new_null(context);
  JSCValue* result = jsc_value_function_call(dispatch, JSC_TYPE_VALUE, name, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  g_object_unref(value);
  g_object_unref(name);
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
