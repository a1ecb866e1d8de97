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

// The system-audio device chosen at activation: the monitor of the default output.
struct SystemTap {
  std::string device;
};

// A stand-in for a capture device: its own source element and its own answer to the device
// check. Test builds record one (a scripted source, scripted.hpp) for a track whose script a
// test set; a release build never has one.
class StandIn {
 public:
  virtual ~StandIn() = default;
  virtual GstElement* element() const = 0;
  // One device check: false while the stand-in reports its device as not found.
  virtual bool device_present() = 0;
};

#ifdef TOVRANE_TEST_BUILD
// The stand-in for the microphone or (with `system`) the system audio, if a test set one.
mm::Result<std::unique_ptr<StandIn>> stand_in(bool system);
#else
inline mm::Result<std::unique_ptr<StandIn>> stand_in(bool) {
  return nullptr;
}
#endif

struct Sources {
  sys::Ref<GstElement> microphone;
  sys::Ref<GstElement> system;
  std::optional<SystemTap> tap;
  std::unique_ptr<StandIn> microphone_stand_in;
  std::unique_ptr<StandIn> system_stand_in;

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
mm::Result<sys::Ref<GstElement>> factory();

}  // namespace sources
