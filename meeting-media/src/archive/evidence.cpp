/*
 * Condenses an export's two tracks into one signed byte of loudness per track and window. The
 * export adds each window's samples, then ends its last frame, which turns the running sums into
 * levels. Persisting comes last, because the header carries each track's final first and end
 * positions.
 */
#include "archive/evidence.hpp"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "archive/files.hpp"
#include "archive/layout.hpp"
#include "archive/wav.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"

namespace archive {

mm::Result<LoudnessEvidence> LoudnessEvidence::create(std::uint64_t frames) {
  LoudnessEvidence e;
  e.frames_ = frames;
  // Rounds up so a short last window gets its own pair: 4801 frames make 2 windows, 4 levels.
  const std::uint64_t windows = (frames + WINDOW - 1) / WINDOW;
  try {
    // -128 stays where a track had no samples; measured silence is -127, so the two remain
    // distinct.
    e.levels_.assign(static_cast<std::size_t>(windows * 2), static_cast<std::int8_t>(-128));
  } catch (const std::exception& ex) {
    return mm::fail(fmt::format("Cannot allocate the evidence level table: {}", ex.what()));
  }
  return e;
}

std::int8_t LoudnessEvidence::level(std::uint64_t sum_squares, std::uint64_t count) {
  const double rms = std::sqrt(static_cast<double>(sum_squares) / static_cast<double>(count));
  if (rms <= 0) return -127;
  // An rms of 16384 gives -6.02 dB, floored to -7.
  const double db = std::floor(20.0 * std::log10(rms / 32768.0));
  return static_cast<std::int8_t>(std::clamp(db, -127.0, 0.0));
}

void LoudnessEvidence::close_window(std::uint64_t window) {
  for (std::size_t t = 0; t < 2; ++t) {
    Track& track = tracks_[t];
    // Skipping an empty track also keeps level from dividing by zero.
    if (track.count > 0 && window * 2 + t < levels_.size())
      levels_[static_cast<std::size_t>(window * 2 + t)] = level(track.sum, track.count);
    track.sum = 0;
    track.count = 0;
  }
}

std::string LoudnessEvidence::bytes() const {
  std::string out(52, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, "MSE2", 4);
  put_le32(p + 4, SAMPLE_RATE);
  put_le32(p + 8, WINDOW);
  put_le64(p + 12, frames_);
  put_le64(p + 20, tracks_[0].first.value_or(0));
  put_le64(p + 28, tracks_[0].end);
  put_le64(p + 36, tracks_[1].first.value_or(0));
  put_le64(p + 44, tracks_[1].end);
  out.append(reinterpret_cast<const char*>(levels_.data()), levels_.size());
  return out;
}

mm::Result<void> LoudnessEvidence::persist(const std::filesystem::path& root) const {
  if (!tracks_[0].first || !tracks_[1].first) return {};
  auto temp = TRY(io::TempFile::create(root));
  const std::string data = bytes();
  TRY(mm::write_all(temp.fd(), data.data(), data.size()));
  // Both names lie in the same folder, so the rename replaces an earlier file in one step.
  if (::rename(temp.path().c_str(), (root / EVIDENCE_FILE).c_str()) != 0) return mm::fail_errno();
  temp.keep();
  return {};
}

}  // namespace archive
