// The source elements that feed the capture graphs: the microphone (the default input
// device) and, on request, the system audio, recorded from the monitor of the default output
// device. The system-audio "tap" is the monitor source chosen when the devices are activated.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/gobject_ref.hpp"

namespace sources {

namespace scripted {
class Feeder;
}

// The system-audio device chosen at activation: the monitor of the default output.
struct SystemTap {
  std::string device;
};

struct Sources {
  mm::Ref<GstElement> microphone;
  mm::Ref<GstElement> system;
  std::optional<SystemTap> tap;
#ifdef TOVRANE_TEST_BUILD
  std::unique_ptr<scripted::Feeder> microphone_script;
  std::unique_ptr<scripted::Feeder> system_script;
#endif

  Sources();
  Sources(Sources&&) noexcept;
  Sources& operator=(Sources&&) noexcept;
  ~Sources();

  // Initialises GStreamer, prints "gst_init_done", makes the microphone source and, with
  // `system`, the system source, prints "factories_built". No device is chosen yet.
  static mm::Result<Sources> factories(bool system);

  // Points the system source at the current default output's monitor (nothing without a
  // system source). A tap held before is replaced.
  mm::Result<void> activate_devices();
  // Forgets the chosen system device. Never fails.
  void release_system();

  // Checked right before the system track is asked to play: the text of a not-found
  // failure when the chosen device is gone, else nothing.
  std::optional<std::string> missing_system_device();
};

// One configured capture source: `pulsesrc` with provide-clock and a one-second buffer.
mm::Result<mm::Ref<GstElement>> factory();

}  // namespace sources
