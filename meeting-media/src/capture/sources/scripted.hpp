// Test builds only: a scripted audio source that stands in for a capture device, so tests
// can drive the capture graph through the conditions a real device produces (a ramp or a
// tone, a late first buffer, a stall, timestamp holes, a device that never delivers or one
// that is not found).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/gobject_ref.hpp"
#include "capture/sources/sources.hpp"

namespace sources::scripted {

// A script is a comma-separated list of words:
//   ramp | tone=HZ | silence   the signal (default ramp: sample i holds i mod 65536 as int16)
//   rate=HZ                    the sample rate delivered (default 48000)
//   delay=MS                   the first buffer arrives MS after playing starts
//   stall=MS                   delivery stops for good after MS of audio
//   holes=EVERY:LEN            every EVERY ms of audio, LEN ms of timestamps are skipped
//   never                      nothing is ever delivered
//   notfound=N                 the first N device checks report the device as not found
struct Script {
  enum class Signal { ramp, tone, silence };
  Signal signal = Signal::ramp;
  double tone_hz = 440.0;
  int rate = 48000;
  std::uint64_t delay_ms = 0;
  std::optional<std::uint64_t> stall_ms;
  std::uint64_t hole_every_ms = 0;
  std::uint64_t hole_len_ms = 0;
  bool never = false;
  int not_found = 0;
};

mm::Result<Script> parse(const std::string& text);

// An app source fed in real time by its own thread once the graph starts pulling.
class Feeder : public StandIn {
 public:
  explicit Feeder(Script script);
  ~Feeder() override;
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // The source element (the feeder keeps its own reference; null when appsrc is missing).
  GstElement* element() const override { return element_.get(); }
  // One device check: false while the script still reports the device as not found.
  bool device_present() override;

 private:
  static void on_need_data(GstElement*, guint, gpointer self);
  void run();

  Script script_;
  sys::Ref<GstElement> element_;
  std::once_flag started_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int not_found_left_;
};

}  // namespace sources::scripted

namespace sources::testing {
// The script of the microphone's or (with `system`) the system audio's stand-in; an empty
// one records the device again.
void set_script(bool system, std::string script);
}  // namespace sources::testing
