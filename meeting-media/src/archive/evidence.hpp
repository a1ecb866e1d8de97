// `capture-evidence.bin`: the loudness profile of both tracks of an export in 100 ms windows,
// written beside the archive's fragments when both tracks contributed to the export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace archive {

// Loops over samples run in groups of this many with a fixed trip count and their arrays
// declared apart (`__restrict`): g++ turns such loops into vector code at -O2, whose cost model
// takes only loops of a known length, and the build's -fno-strict-aliasing would otherwise have
// it assume that a sum and the samples overlap. The export's mix is most of its time without.
constexpr std::size_t SAMPLE_LANES = 16;

class LoudnessEvidence {
 public:
  static constexpr std::uint32_t WINDOW = 4800;
  static mm::Result<LoudnessEvidence> create(std::uint64_t frames);

  // Adds the `n` samples `s` of track 0/1 at output frames `z`..`z + n - 1`, all inside one
  // window. The squares are summed in a register first: a square fits 31 bits and a window's
  // sum 64, so the total is exactly the per-sample one.
  void add(std::size_t track, std::uint64_t z, const std::int16_t* s, std::size_t n) {
    if (n == 0) return;
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + SAMPLE_LANES <= n; i += SAMPLE_LANES)
      for (std::size_t k = 0; k < SAMPLE_LANES; ++k) sum += square(s[i + k]);
    for (; i < n; ++i) sum += square(s[i]);
    Track& t = tracks_[track];
    t.sum += sum;
    t.count += n;
    if (!t.first) t.first = z;
    t.end = z + n;
  }
  // Called after output frame `z`: closes the windows that end there.
  void end_frame(std::uint64_t z) {
    if ((z + 1) % WINDOW == 0 || z + 1 == frames_) close_window(z / WINDOW);
  }
  // Writes `capture-evidence.bin` when both tracks contributed; not forced to storage.
  mm::Result<void> persist(const std::filesystem::path& root) const;
  // The file's bytes (what persist writes).
  std::string bytes() const;
  // ⌊20·log10(rms / 32768)⌋ clamped to -127..0.
  static std::int8_t level(std::uint64_t sum_squares, std::uint64_t count);

 private:
  static std::uint64_t square(std::int16_t sample) {
    const std::int32_t v = sample;
    return static_cast<std::uint32_t>(v * v);
  }
  struct Track {
    std::optional<std::uint64_t> first;
    std::uint64_t end = 0;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
  };
  void close_window(std::uint64_t window);

  std::uint64_t frames_ = 0;
  Track tracks_[2];
  std::vector<std::int8_t> levels_;  // two per window, microphone first
};

}  // namespace archive
