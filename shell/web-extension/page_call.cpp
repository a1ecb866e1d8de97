#include "page_call.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gunixfdlist.h>

#include "scripts.hpp"
#include "shell/page_limits.hpp"
#include "shell/sealed_text.hpp"
#include "common/unique_fd.hpp"

namespace shell::bridge {
namespace {

constexpr const char* INVOKE_MESSAGE = "shell-invoke";
// The property of the extension's own global object that holds the function taking long
// strings out of a call's arguments (scripts.hpp, SPLIT).
constexpr const char* SPLIT_FUNCTION = "splitArguments";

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
// call or a name too long to be granted (the same text the UI process gives for an origin that
// is not granted).
JSValueRef refusal(JSContextRef ctx, std::string_view name) {
  return js::string_value(ctx, shell::acl_refusal(name));
}

// The first bytes of a name too long to send, as a refusal shows them: only a prefix is
// converted, whatever the name's length.
std::string prefix_of(JSStringRef name) {
  const std::size_t units = std::min(JSStringGetLength(name), shell::MAX_NAME_BYTES + 1);
  const js::String head(JSStringCreateWithCharacters(JSStringGetCharactersPtr(name), units));
  return std::string(js::utf8_of(head.get()).view());
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  g_autoptr(GError) error = nullptr;
  const auto reply =
      sys::adopt(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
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
    const sys::UniqueFd fd(g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1);
    if (fd) mapped = shell::sealed_text::map(fd.get());
    json = mapped ? mapped->c_str() : "\"the answer could not be read\"";
  }
  settle(*call, ok != FALSE, json);
}

// Strings taken out of a call's arguments to travel beside their JSON text, each as UTF-8 in a
// sealed memory file of its own.
struct TextsAside {
  std::vector<std::string> keys;  // the top-level keys they were taken from
  std::vector<sys::UniqueFd> files;
  std::size_t bytes = 0;   // of their keys and texts
  bool too_large = false;  // the arguments are longer than may be sent
};

// The long strings of `args` taken out (see SPLIT in scripts.hpp) into `aside`; returns the value
// to serialise: a copy that holds null in place of each string taken, or `args` itself. A string
// that cannot go aside is put back into the copy: one holding a lone surrogate (only the JSON
// text's escapes carry one) or under a key holding one, or one no memory file could be made for.
JSValueRef take_long_strings(JSContextRef ctx, const Document& document, JSValueRef args, TextsAside& aside,
                             js::Utf8Buffer& buffer, JSValueRef* exception) {
  if (!JSValueIsObject(ctx, args)) return args;
  const JSGlobalContextRef own = own_context(document.frame.get());
  const JSObjectRef own_global = JSContextGetGlobalObject(own);
  JSValueRef split = property(own, own_global, SPLIT_FUNCTION);
  if (split == nullptr || !JSValueIsObject(own, split)) {
    // Made when the window's first call needs it, in our own world, where page script never runs.
    const js::String source(shell::bridge_scripts::SPLIT);
    split = JSEvaluateScript(own, source.get(), nullptr, nullptr, 1, nullptr);
    if (split == nullptr || !JSValueIsObject(own, split)) return args;
    set_property(
        own, own_global, SPLIT_FUNCTION, split,
        kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete | kJSPropertyAttributeDontEnum);
  }
  const JSValueRef split_args[] = {
      args, JSValueMakeNumber(ctx, static_cast<double>(shell::sealed_text::SHARED_FROM))};
  const JSValueRef taken =
      JSObjectCallAsFunction(ctx, const_cast<JSObjectRef>(split), nullptr, 2, split_args, exception);
  if (taken == nullptr || !JSValueIsObject(ctx, taken)) return args;
  const auto parts = const_cast<JSObjectRef>(taken);
  const JSValueRef length = property(ctx, parts, "length");
  const auto count = static_cast<unsigned>(length != nullptr ? JSValueToNumber(ctx, length, nullptr) : 0);
  const JSValueRef copy = JSObjectGetPropertyAtIndex(ctx, parts, 0, nullptr);
  if (copy == nullptr || !JSValueIsObject(ctx, copy)) return args;
  for (unsigned i = 1; i + 1 < count; i += 2) {
    const js::String key(
        JSValueToStringCopy(ctx, JSObjectGetPropertyAtIndex(ctx, parts, i, nullptr), nullptr));
    const JSValueRef value = JSObjectGetPropertyAtIndex(ctx, parts, i + 1, nullptr);
    const js::String text(JSValueToStringCopy(ctx, value, nullptr));
    if (!key || !text) continue;
    // Its UTF-8 form is at least as long as its UTF-16 one.
    if (aside.bytes + JSStringGetLength(key.get()) + JSStringGetLength(text.get()) > shell::MAX_ARGS_BYTES) {
      aside.too_large = true;
      return args;
    }
    auto key_bytes = js::exact_utf8_of(key.get());
    sys::UniqueFd file;
    if (key_bytes && buffer.convert(text.get())) file = shell::sealed_text::make(buffer.view());
    if (!file) {
      JSObjectSetProperty(ctx, const_cast<JSObjectRef>(copy), key.get(), value, kJSPropertyAttributeNone,
                          nullptr);
      continue;
    }
    aside.bytes += key_bytes->size() + buffer.view().size();
    aside.keys.push_back(std::move(*key_bytes));
    aside.files.push_back(std::move(file));
  }
  return copy;
}

// Bytes as a GVariant byte array of exactly their length, and a NUL after them if asked.
GVariant* byte_array(std::string_view bytes, bool terminated) {
  if (!terminated) return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  auto* copy = static_cast<char*>(g_malloc(bytes.size() + 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, copy, bytes.size() + 1, TRUE, g_free, copy);
}

}  // namespace

JSValueRef send(JSContextRef ctx, const DocumentRef& document, std::size_t argc, const JSValueRef argv[]) {
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, nullptr);
  if (promise == nullptr) return JSValueMakeUndefined(ctx);
  const auto fail = [&](JSValueRef reason) {
    JSObjectCallAsFunction(ctx, reject, nullptr, 1, &reason, nullptr);
    return promise;
  };

  JSValueRef exception = nullptr;
  const js::String name_text(
      JSValueToStringCopy(ctx, argc > 0 ? argv[0] : JSValueMakeUndefined(ctx), &exception));
  if (exception != nullptr) return fail(exception);
  // A name longer than any that can be granted is refused here, before its arguments are
  // written or anything is sent (its UTF-8 form is at least as long as its UTF-16 one).
  if (JSStringGetLength(name_text.get()) > shell::MAX_NAME_BYTES)
    return fail(refusal(ctx, prefix_of(name_text.get())));
  // Name and arguments keep their lengths from here to the UI process: a NUL inside either
  // is part of the text, never its end.
  const js::Utf8 name = js::utf8_of(name_text.get());
  if (name.size > shell::MAX_NAME_BYTES || document->unloading || !document->current())
    return fail(refusal(ctx, name.view()));
  const JSValueRef args = argc > 1 ? argv[1] : JSValueMakeUndefined(ctx);
  // Long texts are converted into a buffer this thread keeps for the next.
  thread_local js::Utf8Buffer long_text;
  const auto too_large = [&] {
    long_text.trim(shell::sealed_text::KEPT_BUFFER_BYTES);
    return fail(js::string_value(ctx, shell::args_too_large(name.view())));
  };
  TextsAside aside;
  const JSValueRef serialised = take_long_strings(ctx, *document, args, aside, long_text, &exception);
  if (exception != nullptr) return fail(js::string_value(ctx, text_of(ctx, exception)));
  if (aside.too_large) return too_large();
  js::String args_text;
  if (!JSValueIsUndefined(ctx, serialised))
    args_text = js::String(JSValueCreateJSONString(ctx, serialised, 0, &exception));
  if (exception != nullptr) return fail(js::string_value(ctx, text_of(ctx, exception)));
  // An argument text too long to be taken is refused before it is converted or sent (its UTF-8
  // form is at least as long as its UTF-16 one).
  const std::size_t units = args_text ? JSStringGetLength(args_text.get()) : 0;
  if (aside.bytes + units > shell::MAX_ARGS_BYTES) return too_large();
  js::Utf8 written;
  std::string_view text = "{}";
  if (units >= shell::sealed_text::SHARED_FROM && long_text.convert(args_text.get())) {
    text = long_text.view();
  } else if (args_text) {
    written = js::utf8_of(args_text.get());
    text = written.view();
  }
  if (aside.bytes + text.size() > shell::MAX_ARGS_BYTES) return too_large();

  // The memory files go in order: the argument text's first when it has one (its bytes in the
  // message are then empty), then the strings beside it, one for each key named.
  std::vector<int> files;
  GVariant* args_variant = nullptr;
  if (text.size() >= shell::sealed_text::SHARED_FROM) {
    if (sys::UniqueFd fd = shell::sealed_text::make(text); fd) {
      files.push_back(fd.release());
      args_variant = byte_array({}, false);
    }
  }
  // The text goes with a terminating NUL, which the UI process's parser needs after the text.
  if (args_variant == nullptr) args_variant = byte_array(text, true);
  long_text.trim(shell::sealed_text::KEPT_BUFFER_BYTES);
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("aay"));
  for (std::size_t i = 0; i < aside.keys.size(); ++i) {
    g_variant_builder_add_value(&keys, byte_array(aside.keys[i], false));
    files.push_back(aside.files[i].release());
  }
  sys::Ref<GUnixFDList> fds;
  if (!files.empty())  // the list takes the descriptors
    fds = sys::adopt(g_unix_fd_list_new_from_array(files.data(), static_cast<gint>(files.size())));
  GVariant* params = g_variant_new(
      "(@ay@aysb@aay)", byte_array(name.view(), false), args_variant, document->origin().c_str(),
      webkit_frame_is_main_frame(document->frame.get()), g_variant_builder_end(&keys));
  auto* call = new PendingCall{js::Kept(ctx, resolve), js::Kept(ctx, reject)};
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(INVOKE_MESSAGE, params, fds.get())
                                   : webkit_user_message_new(INVOKE_MESSAGE, params);
  webkit_web_page_send_message_to_view(document->page.get(), message, nullptr, on_reply, call);
  return promise;
}

}  // namespace shell::bridge
