// SourceId: owns the id of a source attached to the default main context (g_timeout_add,
// g_idle_add, ...) and removes the source when it goes or is reset; main thread only, like the
// sources themselves. A callback that ends its own source (returns G_SOURCE_REMOVE) calls
// `release()` first: GLib removes that source, and removing it here as well would remove
// whatever source has that id by then, or warn. A source on a main context of its own is held as
// a Ref<GSource> (gobject_ref.hpp) and ended with g_source_destroy instead.
#pragma once

#include <glib.h>

#include <utility>

namespace sys {

class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) noexcept : id_(id) {}
  SourceId(SourceId&& other) noexcept : id_(other.release()) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }

  guint get() const noexcept { return id_; }
  explicit operator bool() const noexcept { return id_ != 0; }

  // Gives the id up without removing its source.
  guint release() noexcept { return std::exchange(id_, 0); }

  // Removes the source held (if any) and holds `id` instead.
  void reset(guint id = 0) noexcept {
    if (id_ != 0) g_source_remove(id_);
    id_ = id;
  }

 private:
  guint id_ = 0;
};

}  // namespace sys
