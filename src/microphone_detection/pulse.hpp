// The audio-input users as PulseAudio (or PipeWire's PulseAudio server) reports them: each
// uncorked source-output, with its source's name and its client's process properties. One
// connection is kept and reused; it is made without autospawn, so a missing server is an
// error and is never started by us. Every wait on the server is bounded. Detector thread only.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pulse/mainloop.h>

#include "microphone_detection/matching.hpp"

namespace microphone_detection::pulse {

// The users as of the server's last announced change. The same list, the same object, comes back
// for as long as the server announces nothing that changes it, so a caller can tell an unchanged
// picture by its address and reuse what it made of it.
using Uses = std::shared_ptr<const std::vector<RawMicrophoneUse>>;
std::expected<Uses, std::string> enumerate();

// Ends a wait for an announcement from any thread: a wake comes through even when it comes
// before the wait, until the waker is reset.
class Waker {
 public:
  void wake();
  void reset();
  // The detector thread's side of a wait: the main loop a wake interrupts (null once the wait
  // is over), and whether a wake came.
  void attach(pa_mainloop* loop);
  bool woken() const;

 private:
  mutable std::mutex mutex_;
  pa_mainloop* loop_ = nullptr;
  bool woken_ = false;
};

// Waits, on the connection `enumerate` keeps, until the server announces a change (or one
// waits already), the connection fails, `waker` is woken, or `bound` passes. Returns at once
// without a working connection.
void wait_for_announcement(Waker& waker, std::chrono::milliseconds bound);

}  // namespace microphone_detection::pulse
