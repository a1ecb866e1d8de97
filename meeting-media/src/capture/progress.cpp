/*
 * Keeps the arithmetic behind a track's progress record: start offset, sample and gap counts,
 * frame stamps, silence warnings and drift between tracks. Buffer counting and frame stamping
 * update the record, and the checks and rates are worked out from its values. No function here
 * locks, so callers must guard a record that threads share.
 */
#include "capture/progress.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "protocol.hpp"

namespace pipeline {

// A start at or before the epoch gives 0, and 0.25 s after it gives 12000 frames. The negated
// comparison also catches values too large for the cast.
std::uint64_t start_offset(Instant start, Instant epoch) {
  if (start <= epoch) return 0;
  const double seconds = std::chrono::duration<double>(start - epoch).count();
  const double frames = std::round(seconds * static_cast<double>(FRAME_RATE));
  if (!(frames < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

// The position leaves out the current buffer, to match the time between first and last arrival.
// Buffers of 480 samples at 0, 10 and 20 ms give 960 samples, or 0.02 s, over a 0.02 s span.
void count_buffer(Progress& progress, Instant now, std::uint64_t n, std::uint64_t rate, bool gap) {
  if (rate == 0) rate = FRAME_RATE;
  progress.last = now;
  progress.position = static_cast<double>(progress.samples) / static_cast<double>(rate);
  progress.samples = mm::saturating_add(progress.samples, n);
  if (gap) {
    const std::uint64_t d = mm::saturating_mul(n, 1'000'000'000ULL) / rate;
    // A zero run means the previous buffer had sound, so three 10 ms gap buffers in a row count as
    // one gap of 30 ms.
    if (progress.run_ns == 0) progress.gap_count = mm::saturating_add(progress.gap_count, 1);
    progress.run_ns = mm::saturating_add(progress.run_ns, d);
    progress.lost_ns = mm::saturating_add(progress.lost_ns, d);
    progress.longest_gap_ns = std::max(progress.longest_gap_ns, progress.run_ns);
  } else {
    progress.run_ns = 0;
  }
}

// The timestamp is computed from the total count, so rounding does not add up: frame 3 is at 62500
// ns, not three times 20833.
FrameStamp stamp_frames(Progress& progress, std::uint64_t n) {
  const std::uint64_t before = progress.frames;
  progress.frames += n;
  return FrameStamp{before * 1'000'000'000ULL / FRAME_RATE, n * 1'000'000'000ULL / FRAME_RATE, before,
                    progress.frames};
}

// Returns true only if some track has delivered audio and every track has been silent beyond the
// limit. The flags must persist between calls, as each bit raises the warning count just once.
bool check_silence(const std::vector<Observed>& tracks, std::vector<std::uint8_t>& flags,
                   std::uint64_t& warnings, Instant now, std::optional<Instant> last_pause, bool stopping) {
  flags.resize(tracks.size(), 0);
  std::optional<Instant> earliest;
  for (const auto& track : tracks)
    if (track.first && (!earliest || *track.first < *earliest)) earliest = track.first;
  bool result = earliest.has_value();
  auto flag = [&](std::size_t index, std::uint8_t bit) {
    if (!(flags[index] & bit)) {
      flags[index] |= bit;
      warnings = mm::saturating_add(warnings, 1);
    }
  };
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    std::optional<Instant> reference = tracks[i].last ? tracks[i].last : earliest;
    if (!reference) {
      result = false;
      if (stopping && !tracks[i].first) flag(i, FLAG_ABSENT);
      continue;
    }
    // A pause later than the last audio restarts the silence count, so the time before it is not
    // held against the track.
    if (last_pause && *last_pause > *reference) reference = last_pause;
    const auto silence = now > *reference ? now - *reference : Clock::duration::zero();
    const bool exceeded = silence > SILENCE_LIMIT;
    if (!exceeded) result = false;
    if (exceeded)
      flag(i, tracks[i].first ? FLAG_STALLED : FLAG_ABSENT);
    else if (stopping && !tracks[i].first)
      flag(i, FLAG_ABSENT);
  }
  return result;
}

std::optional<std::string> compose_first_warning(const std::optional<std::string>& stored,
                                                 const std::vector<std::uint8_t>& flags) {
  std::vector<std::string> parts;
  if (stored) parts.push_back(*stored);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const char* name = i == 0 ? "microphone" : "system";
    if (flags[i] & FLAG_ABSENT) parts.push_back(fmt::format("native_capture_track: {} absent", name));
    if (flags[i] & FLAG_STALLED) parts.push_back(fmt::format("native_capture_track: {} stalled", name));
  }
  if (parts.empty()) return std::nullopt;
  std::string joined = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) joined += "; " + parts[i];
  return joined;
}

// Seconds of audio per second of clock time. A single buffer has no span and gives no rate.
std::optional<double> delivery_rate(const Progress& progress) {
  if (!progress.first || !progress.last) return std::nullopt;
  const double span = std::chrono::duration<double>(*progress.last - *progress.first).count();
  if (!(span > 0.0)) return std::nullopt;
  return progress.position / span;
}

// Positive when system audio arrives faster: rates of 1.0001 and 1.0 give about 100 ppm.
std::optional<double> relative_drift(const std::vector<Progress>& tracks) {
  if (tracks.size() != 2) return std::nullopt;
  auto microphone = delivery_rate(tracks[0]);
  auto system = delivery_rate(tracks[1]);
  if (!microphone || !system) return std::nullopt;
  return (*system / *microphone - 1.0) * 1'000'000.0;
}

std::string drift_line(std::optional<double> drift) {
  std::string value = "None";
  if (drift) {
    if (std::isnan(*drift))
      value = "Some(NaN)";
    else if (std::isinf(*drift))
      value = *drift > 0 ? "Some(inf)" : "Some(-inf)";
    else
      value = fmt::format("Some({})", worker::format_number(*drift));
  }
  return fmt::format("native_relative_drift_ppm={} (delivery observations; no correction)", value);
}

}  // namespace pipeline
