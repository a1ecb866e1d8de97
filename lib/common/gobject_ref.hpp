// sys::Ref<T>: owns one reference to a GLib, GObject or GStreamer value and drops it when it
// goes; sys::GChars owns a g_malloc'ed string. Scoped locals may use g_autoptr/g_autofree
// instead; members, containers and values that move use these. How each type is released is
// one specialisation of RefRelease: GLib's types are here, a program that holds other types
// (the meeting helper's GStreamer objects) adds its own beside them.
#pragma once

#include <glib-object.h>

#include <memory>

namespace sys {

// How a referenced type is released. Anything not named below is a GObject.
template <class T>
struct RefRelease {
  void operator()(T* value) const noexcept { g_object_unref(value); }
};

#define SYS_REF_RELEASE(Type, release_function)                              \
  template <>                                                                \
  struct RefRelease<Type> {                                                  \
    void operator()(Type* value) const noexcept { release_function(value); } \
  }

SYS_REF_RELEASE(GVariant, g_variant_unref);
SYS_REF_RELEASE(GBytes, g_bytes_unref);
SYS_REF_RELEASE(GError, g_error_free);
SYS_REF_RELEASE(GKeyFile, g_key_file_unref);
SYS_REF_RELEASE(GMainContext, g_main_context_unref);
SYS_REF_RELEASE(GMainLoop, g_main_loop_unref);
SYS_REF_RELEASE(GSource, g_source_unref);
SYS_REF_RELEASE(GHashTable, g_hash_table_unref);

// An owned reference: move-only, released when the holder goes.
template <class T>
using Ref = std::unique_ptr<T, RefRelease<T>>;

struct GFree {
  void operator()(void* value) const noexcept { g_free(value); }
};
using GChars = std::unique_ptr<char, GFree>;

// Takes over a reference the caller owns (a "transfer full" return value).
template <class T>
Ref<T> adopt(T* value) {
  return Ref<T>(value);
}

// Adds a reference of its own to a GObject the caller only borrows.
template <class T>
Ref<T> retain(T* value) {
  return Ref<T>(value ? static_cast<T*>(g_object_ref(value)) : nullptr);
}

}  // namespace sys
