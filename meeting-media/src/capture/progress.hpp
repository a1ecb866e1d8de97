// Capture progress of each track: the start offset on the recording's common timeline,
// counted samples and frames, the silence that `audiorate` filled in (gaps), absent and
// stalled tracks, and the relative drift between the two tracks' clocks. Two buffer probes
// (probes.hpp) fill a track's record on the streaming threads; the control loop reads it, and
// closes a track that a stop finds without audio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pipeline {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::uint64_t FRAME_RATE = 48000;
// A track silent for longer than this is flagged absent or stalled.
inline constexpr auto SILENCE_LIMIT = std::chrono::seconds(8);

struct Progress {
  std::optional<std::uint64_t> offset;  // start on the common timeline, 48 kHz frames
  std::optional<Instant> first;         // arrival of the first counted buffer
  std::optional<Instant> last;          // arrival of the latest counted buffer
  std::uint64_t samples = 0;            // at the source's rate, GAP buffers included
  std::uint64_t frames = 0;             // 48 kHz frames that entered the output tee
  double position = 0.0;                // seconds counted before the latest buffer
  std::uint64_t gap_count = 0;
  std::uint64_t lost_ns = 0;
  std::uint64_t longest_gap_ns = 0;
  std::uint64_t run_ns = 0;
  bool closed = false;  // stopped before any audio: later buffers are dropped
};

// A track's progress record with its lock, shared with the probes.
struct SharedProgress {
  mutable std::mutex mutex;
  Progress value;
  Progress snapshot() const {
    std::lock_guard lock(mutex);
    return value;
  }
  // Closes a track that has delivered no audio yet; false once audio has arrived. Decided
  // under the position probe's lock, so no buffer can slip past the check.
  bool close_if_empty() {
    std::lock_guard lock(mutex);
    if (value.offset) return false;
    value.closed = true;
    return true;
  }
};

// The start instant of the first track that delivered audio, shared by a recording's tracks.
struct Epoch {
  std::mutex mutex;
  std::optional<Instant> start;
};

// Warning flags of a track.
inline constexpr std::uint8_t FLAG_ABSENT = 1;
inline constexpr std::uint8_t FLAG_STALLED = 2;

// Frames between the epoch and a track's start, rounded to the nearest frame (zero when the
// track started first), saturating.
std::uint64_t start_offset(Instant start, Instant epoch);

// Counts one buffer of `n` samples at `rate` into the record (after its start is known).
void count_buffer(Progress& progress, Instant now, std::uint64_t n, std::uint64_t rate, bool gap);

// Restamps a buffer of `n` 48 kHz frames on the track's gapless timeline.
struct FrameStamp {
  std::uint64_t pts_ns, duration_ns, offset, offset_end;
};
FrameStamp stamp_frames(Progress& progress, std::uint64_t n);

// What the silence check needs of one track.
struct Observed {
  std::optional<Instant> first;
  std::optional<Instant> last;
};

// True when some track has delivered and every track has been silent for more than
// SILENCE_LIMIT (measured from `last_pause` when later). Flags absent and stalled tracks in
// `flags` and adds one to `warnings` for each new flag.
bool check_silence(const std::vector<Observed>& tracks, std::vector<std::uint8_t>& flags,
                   std::uint64_t& warnings, Instant now, std::optional<Instant> last_pause, bool stopping);

// The status line's first warning: the stored warning, then each track's absent/stalled entry.
std::optional<std::string> compose_first_warning(const std::optional<std::string>& stored,
                                                 const std::vector<std::uint8_t>& flags);

// Seconds of audio per second of wall time between the first and the latest buffer.
std::optional<double> delivery_rate(const Progress& progress);
// System against microphone, in parts per million; only with exactly two rated tracks.
std::optional<double> relative_drift(const std::vector<Progress>& tracks);
// "native_relative_drift_ppm=Some(12.5) (delivery observations; no correction)".
std::string drift_line(std::optional<double> drift);

}  // namespace pipeline
