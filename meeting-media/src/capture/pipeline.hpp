// One recording's capture graphs (one per track: 0 microphone, 1 system audio), the archive
// they write into, the live preview, the sources and the counters of the status line. Lives
// on the control loop's thread; only the progress records are touched by streaming threads.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "archive/archive.hpp"
#include "base/error.hpp"
#include "base/gobject_ref.hpp"
#include "capture/live.hpp"
#include "capture/progress.hpp"
#include "capture/sources/sources.hpp"

namespace pipeline {

// The launch description of a track's graph (the source is added and linked to `input`).
std::string launch_description(std::size_t track);

// A failure of a capture graph: the whole diagnostic and whether the device was not found.
struct CaptureError {
  std::string diagnostic;
  bool device_not_found = false;
  mm::Error error() const { return mm::Error(diagnostic); }
};
// The capture error for a bus error message of a track.
CaptureError capture_error(std::size_t track, GstMessage* message);

// Why a track did not play: a capture error, or another failure.
struct PlayFailure {
  mm::Error error;
  std::optional<CaptureError> capture;
};
// The same from its parts (the element name, null for a message without a source).
CaptureError describe_capture_error(std::size_t track, const char* element, const GError* error, const char* debug);

// Wakes the control loop early from its wait in `pump`: the capture buses signal it for the
// messages that need handling at once (end of stream, errors, warnings, closed fragments) and
// the request reader signals it for each request. Everything else (levels, the preview)
// waits for the next regular turn.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    changed_.notify_one();
  }
  // Waits until signalled or `wait` has passed; consumes the signal.
  void wait_for(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

struct ClosedFragment {
  std::string location;
  bool had_audio = false;
};

struct Track {
  mm::Graph pipeline;
  mm::Ref<GstAppSink> live;  // the graph's preview sink
  std::shared_ptr<SharedProgress> progress;
  std::vector<ClosedFragment> closed;
  std::uint8_t warned = 0;
  bool eos = false;

  std::expected<void, PlayFailure> play(std::size_t index);
};

struct Finished {
  archive::Archive archive;
  std::uint64_t longest_fragment_seal_ms = 0;
};

class MediaPipeline {
 public:
  // Sources, graphs, and with system audio: microphone playing and the system device chosen.
  // `wakeup` (a fresh one when null) ends the pump's wait early.
  static mm::Result<MediaPipeline> capture(archive::Archive archive, bool system,
                                           std::shared_ptr<Wakeup> wakeup = nullptr);
  // Graphs over any source elements (the runtime check uses an app source).
  static mm::Result<MediaPipeline> create(archive::Archive archive, GstElement* microphone, GstElement* system,
                                          std::shared_ptr<Wakeup> wakeup = nullptr);

  MediaPipeline(MediaPipeline&&) noexcept;
  MediaPipeline& operator=(MediaPipeline&&) noexcept;
  ~MediaPipeline();

  mm::Result<void> start();
  // Handles bus messages, seals closed fragments, serves the preview; true once every track
  // has ended. Otherwise waits at most `wait` (and at most one turn's pace) for a wake-up.
  mm::Result<bool> pump(std::chrono::nanoseconds wait);
  void warn(const std::string& text);
  mm::Result<void> seal_pending_fragments();
  mm::Result<void> request_stop();
  // Consumes the pipeline: waits for every track to end, writes `tracks.json`, stops the
  // graphs, seals what is left and hands the archive back.
  static mm::Result<Finished> finish_with_seal_timing(MediaPipeline pipeline, std::chrono::nanoseconds budget);

  // Status readers.
  const std::array<double, 2>& levels() const { return levels_; }
  std::uint64_t quality_warnings() const { return quality_warnings_; }
  std::uint64_t longest_fragment_seal_ms() const { return longest_fragment_seal_ms_; }
  bool check_progress(Instant now, bool paused, bool stopping);
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> capture_gaps() const;
  std::optional<std::string> first_warning() const;
  std::uint64_t captured_frames() const;

  // Live preview.
  void service_live();
  std::vector<live::Output> take_live();
  void disable_live(const std::string& reason);
  std::optional<std::string> live_failure() const { return live_failure_; }
  bool live_ended();
  bool live_delivery_pending() const;
  bool live_enabled() const { return live_.has_value(); }

  std::size_t track_count() const { return tracks_.size(); }
  const Track& track(std::size_t index) const { return tracks_[index]; }
  // The track's level from a "level" message's rms field (dB), if usable.
  static std::optional<double> level_from_db(double db);

 private:
  MediaPipeline() = default;
  void release();
  mm::Result<void> pump_track(std::size_t index);

  std::vector<Track> tracks_;
  std::optional<archive::Archive> archive_;
  std::optional<live::LiveAudio> live_;
  std::optional<std::string> live_failure_;
  std::array<double, 2> levels_{0.0, 0.0};
  std::uint64_t quality_warnings_ = 0;
  std::optional<std::string> first_warning_;
  std::optional<Instant> last_pause_;
  std::uint64_t longest_fragment_seal_ms_ = 0;
  std::optional<sources::Sources> sources_;
  std::shared_ptr<Wakeup> wakeup_;
};

}  // namespace pipeline
