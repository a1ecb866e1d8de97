#include "capture/gst.hpp"

namespace pipeline {

mm::Result<void> init_media() {
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return {};
  mm::Error failure(error ? error->message : "GStreamer initialisation failed");
  if (error) g_error_free(error);
  return mm::fail(failure);
}

GstCaps* mono_caps(int rate) {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
                             "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, 1, nullptr);
}

mm::Result<GstElement*> parse_graph(const std::string& description, const char* not_pipeline) {
  GError* error = nullptr;
  GstElement* graph = gst_parse_launch(description.c_str(), &error);
  if (error) {
    mm::Error failure(error->message);
    g_error_free(error);
    if (graph) gst_object_unref(graph);
    return mm::fail(failure);
  }
  if (!graph || !GST_IS_PIPELINE(graph)) {
    if (graph) gst_object_unref(graph);
    return mm::fail(not_pipeline);
  }
  return graph;
}

}  // namespace pipeline
