// `capture-evidence.bin`: the loudness profile of both tracks of an export in 100 ms windows,
// written beside the archive's fragments when both tracks contributed to the export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/error.hpp"

namespace archive {

// The sum of the squares of `n` samples. A square fits 31 bits and a window's sum 64, so the
// sum is exact; eight samples at a time where the processor takes them (pmaddwd sums two
// squares into 32 bits, at most 2^31, which is widened before it is added).
inline std::uint64_t sum_of_squares(const std::int16_t* s, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;  // two 64-bit lanes
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i pairs = _mm_madd_epi16(v, v);
    sums = _mm_add_epi64(sums, _mm_unpacklo_epi32(pairs, zero));
    sums = _mm_add_epi64(sums, _mm_unpackhi_epi32(pairs, zero));
  }
  sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < n; ++i) {
    const std::int32_t v = s[i];
    sum += static_cast<std::uint32_t>(v * v);
  }
  return sum;
}

class LoudnessEvidence {
 public:
  static constexpr std::uint32_t WINDOW = 4800;
  static mm::Result<LoudnessEvidence> create(std::uint64_t frames);

  // Adds the `n` samples `s` of track 0/1 at output frames `z`..`z + n - 1`, all inside one
  // window.
  void add(std::size_t track, std::uint64_t z, const std::int16_t* s, std::size_t n) {
    if (n == 0) return;
    Track& t = tracks_[track];
    t.sum += sum_of_squares(s, n);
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
