/*
 * Starts GStreamer, builds the mono caps and parses launch descriptions, turning the framework's
 * errors into failure values.
 */
#include "capture/gst.hpp"

namespace pipeline {

mm::Result<void> init_media() {
  g_autoptr(GError) error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return {};
  return mm::fail(error ? error->message : "GStreamer initialisation failed");
}

sys::Ref<GstCaps> mono_caps(int rate) {
  return sys::Ref<GstCaps>(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                               G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate,
                                               "channels", G_TYPE_INT, 1, nullptr));
}

mm::Result<mm::Graph> parse_graph(const std::string& description, const char* not_pipeline) {
  g_autoptr(GError) error = nullptr;
  mm::Graph graph(gst_parse_launch(description.c_str(), &error));
  // The parser can return a partly built graph together with an error, so the error is tested
  // first; `graph` already owns the result and releases it on either failure.
  if (error) return mm::fail(error->message);
  if (!graph || !GST_IS_PIPELINE(graph.get())) return mm::fail(not_pipeline);
  return graph;
}

}  // namespace pipeline
