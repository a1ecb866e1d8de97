// One recording's capture: a graph per track (0 microphone, 1 system audio), the archive
// they write into, the live preview, the sources and the counters of the status line. Lives
// on the control loop's thread; only the progress records are touched by streaming threads.
// The work is spread by job: building and stopping here, the buses and fragment sealing in
// bus.cpp, the preview in preview_feed.cpp.
#pragma once

#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "archive/archive.hpp"
#include "base/error.hpp"
#include "capture/live.hpp"
#include "capture/progress.hpp"
#include "capture/sources/sources.hpp"
#include "capture/track.hpp"
#include "capture/wakeup.hpp"

namespace pipeline {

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
  static mm::Result<MediaPipeline> create(archive::Archive archive, GstElement* microphone,
                                          GstElement* system, std::shared_ptr<Wakeup> wakeup = nullptr);

  MediaPipeline(MediaPipeline&&) noexcept;
  MediaPipeline& operator=(MediaPipeline&&) noexcept;
  ~MediaPipeline();

  // Plays every track; the system track is retried on a fresh device for a while when its
  // device is not found.
  mm::Result<void> start();
  // Handles bus messages, seals closed fragments, serves the preview; true once every track
  // has ended. Otherwise waits at most `wait` (and at most one turn's pace) for a wake-up.
  mm::Result<bool> pump(std::chrono::nanoseconds wait);
  // Sends each track its end of stream; a track that has delivered no audio yet ends at once.
  mm::Result<void> request_stop();
  // Consumes the pipeline: waits for every track to end, writes `tracks.json`, stops the
  // graphs, seals what is left and hands the archive back.
  static mm::Result<Finished> finish_with_seal_timing(MediaPipeline pipeline,
                                                      std::chrono::nanoseconds budget);

  // Status readers.
  const std::array<double, 2>& levels() const { return levels_; }
  std::uint64_t quality_warnings() const { return quality_warnings_; }
  std::uint64_t longest_fragment_seal_ms() const { return longest_fragment_seal_ms_; }
  bool check_progress(Instant now, bool paused, bool stopping);
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> capture_gaps() const;
  std::optional<std::string> first_warning() const;
  std::uint64_t captured_frames() const;

  // Live preview.
  std::vector<live::Output> take_live();
  void disable_live(const std::string& reason);
  std::optional<std::string> live_failure() const { return live_failure_; }
  bool live_ended();
  bool live_delivery_pending() const;
  bool live_enabled() const { return live_.has_value(); }

  // The track's level from a "level" message's rms field (dB), if usable.
  static std::optional<double> level_from_db(double db);

 private:
  MediaPipeline() = default;
  void release();
  void warn(const std::string& text);
  mm::Result<void> pump_track(std::size_t index);
  mm::Result<void> seal_pending_fragments();
  void service_live();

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
