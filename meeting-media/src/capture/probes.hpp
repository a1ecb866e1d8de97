// The buffer probes that fill a track's progress record from its graph.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <memory>

#include "archive/archive.hpp"
#include "capture/progress.hpp"

namespace pipeline {

// Attaches the position probe (source pad of `position`) and the frame probe (sink pad of
// `output`) for one track. `bus` is the track's bus (a reference is taken).
void attach_probes(GstElement* position, GstElement* output, std::shared_ptr<SharedProgress> progress,
                   std::shared_ptr<Epoch> epoch, archive::Recorder recorder, GstBus* bus, std::size_t track);

}  // namespace pipeline
