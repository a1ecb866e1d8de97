// References to GLib and GStreamer objects, each released exactly once by its holder. Within
// one function GLib's own `g_autoptr(GstBus)` and `g_autofree` hold them; `mm::Ref<T>` is for
// a reference that outlives the scope that took it (a member, a return value), released with
// the function that fits its type, and `mm::Graph` is a pipeline's, stopped before it goes.
// A reference handed to a call that takes it over leaves through `release()` (or
// `g_steal_pointer` for an autoptr).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <memory>

namespace mm {

// How a referenced type is released; one specialisation per type held through `Ref`.
template <class T>
struct RefRelease;

#define MM_REF_RELEASE(Type, release_function)                       \
  template <>                                                        \
  struct RefRelease<Type> {                                          \
    void operator()(Type* p) const noexcept { release_function(p); } \
  }

MM_REF_RELEASE(GstElement, gst_object_unref);
MM_REF_RELEASE(GstAppSink, gst_object_unref);
MM_REF_RELEASE(GstAppSrc, gst_object_unref);
MM_REF_RELEASE(GstBus, gst_object_unref);
MM_REF_RELEASE(GstCaps, gst_caps_unref);
MM_REF_RELEASE(GstBuffer, gst_buffer_unref);
MM_REF_RELEASE(GstSample, gst_sample_unref);

#undef MM_REF_RELEASE

// An owned reference: move-only, released when the holder goes.
template <class T>
using Ref = std::unique_ptr<T, RefRelease<T>>;

// A pipeline owned here. It is brought to the NULL state before its reference goes, so no
// graph is ever disposed of while it runs.
struct GraphRelease {
  void operator()(GstElement* graph) const noexcept {
    gst_element_set_state(graph, GST_STATE_NULL);
    gst_object_unref(graph);
  }
};
using Graph = std::unique_ptr<GstElement, GraphRelease>;

}  // namespace mm
