// Small GStreamer steps shared by the capture graphs, the live preview, the sources and the
// runtime check.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/gobject_ref.hpp"

namespace pipeline {

// Initialises GStreamer (again is harmless); a failure carries the framework's message.
mm::Result<void> init_media();

// Caps of signed 16-bit little-endian interleaved mono audio at `rate`.
sys::Ref<GstCaps> mono_caps(int rate);

// Parses a launch description into a pipeline, or the parse error / `not_pipeline` when the
// result is something else.
mm::Result<mm::Graph> parse_graph(const std::string& description, const char* not_pipeline);

// A buffer's memory mapped for reading or writing while this lives.
class MappedBuffer {
 public:
  MappedBuffer(GstBuffer* buffer, GstMapFlags flags) : buffer_(buffer) {
    mapped_ = gst_buffer_map(buffer_, &info_, flags);
  }
  ~MappedBuffer() {
    if (mapped_) gst_buffer_unmap(buffer_, &info_);
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // False when the memory could not be mapped.
  explicit operator bool() const { return mapped_; }
  std::uint8_t* data() const { return info_.data; }
  std::size_t size() const { return info_.size; }

 private:
  GstBuffer* buffer_;
  GstMapInfo info_ = GST_MAP_INFO_INIT;
  bool mapped_ = false;
};

}  // namespace pipeline
