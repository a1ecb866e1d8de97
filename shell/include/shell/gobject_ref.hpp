// Ref<T>: owns one reference to a GLib/GObject value (a GObject, GVariant, GBytes, GError,
// GKeyFile, ...) and drops it when it goes; GChars owns a g_malloc'ed string. Scoped locals may
// use g_autoptr/g_autofree instead; members, containers and values that move use these.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell {

namespace detail {

template <typename T>
void unref(T* value) {
  g_object_unref(value);
}
template <>
inline void unref(GVariant* value) {
  g_variant_unref(value);
}
template <>
inline void unref(GBytes* value) {
  g_bytes_unref(value);
}
template <>
inline void unref(GError* value) {
  g_error_free(value);
}
template <>
inline void unref(GKeyFile* value) {
  g_key_file_unref(value);
}
template <>
inline void unref(GMainContext* value) {
  g_main_context_unref(value);
}
template <>
inline void unref(GMainLoop* value) {
  g_main_loop_unref(value);
}
template <>
inline void unref(GSource* value) {
  g_source_unref(value);
}
template <>
inline void unref(GHashTable* value) {
  g_hash_table_unref(value);
}

template <typename T>
struct Unref {
  void operator()(T* value) const { unref(value); }
};

struct GFree {
  void operator()(void* value) const { g_free(value); }
};

}  // namespace detail

template <typename T>
using Ref = std::unique_ptr<T, detail::Unref<T>>;

using GChars = std::unique_ptr<char, detail::GFree>;

// Takes over a reference the caller owns (a "transfer full" return value).
template <typename T>
Ref<T> adopt(T* value) {
  return Ref<T>(value);
}

// Adds a reference of its own to a GObject the caller only borrows.
template <typename T>
Ref<T> retain(T* value) {
  return Ref<T>(value ? static_cast<T*>(g_object_ref(value)) : nullptr);
}

}  // namespace shell
