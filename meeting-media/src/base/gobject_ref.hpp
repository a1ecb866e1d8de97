// References to GStreamer objects, each released exactly once by its holder. Within one
// function GLib's own `g_autoptr(GstBus)` and `g_autofree` hold them; `sys::Ref<T>`
// (common/gobject_ref.hpp) is for a reference that outlives the scope that took it (a member, a
// return value), released with the function that fits its type, and `mm::Graph` is a
// pipeline's, stopped before it goes. A reference handed to a call that takes it over leaves
// through `release()` (or `g_steal_pointer` for an autoptr).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <memory>

#include "common/gobject_ref.hpp"

namespace sys {

SYS_REF_RELEASE(GstElement, gst_object_unref);
SYS_REF_RELEASE(GstAppSink, gst_object_unref);
SYS_REF_RELEASE(GstAppSrc, gst_object_unref);
SYS_REF_RELEASE(GstBus, gst_object_unref);
SYS_REF_RELEASE(GstCaps, gst_caps_unref);
SYS_REF_RELEASE(GstBuffer, gst_buffer_unref);
SYS_REF_RELEASE(GstSample, gst_sample_unref);

}  // namespace sys

namespace mm {

using sys::Ref;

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
