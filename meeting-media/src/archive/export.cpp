// Export: the archive's tracks mixed onto their common timeline into one WAV file, placed
// without replacing anything, with the capture evidence beside the fragments.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/evidence.hpp"
#include "archive/files.hpp"
#include "archive/fragments.hpp"
#include "archive/tracks_file.hpp"
#include "archive/wav.hpp"
#include "base/console.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"

namespace archive {

static_assert(std::endian::native == std::endian::little, "samples are read in place");

namespace {

// Frames mixed per step: whole evidence windows, so a window never spans two steps.
constexpr std::size_t BLOCK_FRAMES = 10 * LoudnessEvidence::WINDOW;
// Longest drift (in seconds over the whole recording) at which the evidence still lines up.
constexpr double MAX_EVIDENCE_DRIFT_S = 0.25;

// One track during export: its sealed fragments played back to back from its start frame.
// The listing has checked that they run from index 0 without a gap, so the reader names them
// by index and holds no list whose size grows with the recording.
class TrackReader {
 public:
  TrackReader(fs::path root, std::string prefix, std::size_t fragments, std::uint64_t start)
      : root_(std::move(root)), prefix_(std::move(prefix)), fragments_(fragments), start_(start) {}

  std::uint64_t start() const { return start_; }

  // Reads up to `n` samples; fewer only when the track has no more.
  mm::Result<std::size_t> read(std::int16_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (remaining_ == 0) {
        fd_.reset();
        if (next_ == fragments_) break;
        const fs::path path = root_ / fmt::format("{}part-{:08d}.wav", prefix_, next_++);
        auto fd = TRY(io::open_regular(path, O_RDONLY | O_NONBLOCK));
        const WavLayout layout = TRY(fragment_layout(fd.get()));
        fd_ = std::move(fd);
        offset_ = layout.data_offset;
        remaining_ = layout.data_size / 2;
        continue;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - got));
      // The export's summary read only the headers: this read is also the check that each
      // fragment's samples can be read to their declared end, with the summary's own words.
      if (TRY(mm::pread_full(fd_.get(), out + got, want * 2, offset_)) != want * 2)
        return mm::fail("WAV data chunk is shorter than its declared size");
      got += want;
      offset_ += want * 2;
      remaining_ -= want;
    }
    return got;
  }

 private:
  fs::path root_;
  std::string prefix_;
  std::size_t fragments_;
  std::uint64_t start_;
  std::size_t next_ = 0;
  sys::UniqueFd fd_;
  std::uint64_t offset_ = 0;     // where the open fragment's next samples lie
  std::uint64_t remaining_ = 0;  // samples left in the open fragment
};

// The evidence table for an export of `frames`, when both tracks are there and their clocks
// drift too little to compare them window by window.
std::optional<LoudnessEvidence> plan_evidence(std::size_t tracks, const Tracks& table, std::uint64_t frames) {
  if (tracks != 2 || !table.relative_drift_ppm || !std::isfinite(*table.relative_drift_ppm))
    return std::nullopt;
  const double drift_s = (static_cast<double>(frames) / 48000.0) * std::fabs(*table.relative_drift_ppm) / 1e6;
  if (drift_s > MAX_EVIDENCE_DRIFT_S) return std::nullopt;
  auto built = LoudnessEvidence::create(frames);
  if (!built) {
    console::diagnostic("capture_evidence_failed: {}", built.error().message());
    return std::nullopt;
  }
  return std::move(*built);
}

// `acc[j] += s[j]` and the clamp to 16 bits, in groups of SAMPLE_LANES: see SAMPLE_LANES.
void accumulate(std::int32_t* __restrict acc, const std::int16_t* __restrict s, std::size_t n) {
  std::size_t j = 0;
  for (; j + SAMPLE_LANES <= n; j += SAMPLE_LANES)
    for (std::size_t k = 0; k < SAMPLE_LANES; ++k) acc[j + k] += s[j + k];
  for (; j < n; ++j) acc[j] += s[j];
}
void clamp_into(std::int16_t* __restrict out, const std::int32_t* __restrict sum, std::size_t n) {
  std::size_t j = 0;
  for (; j + SAMPLE_LANES <= n; j += SAMPLE_LANES)
    for (std::size_t k = 0; k < SAMPLE_LANES; ++k)
      out[j + k] = static_cast<std::int16_t>(std::clamp(sum[j + k], -32768, 32767));
  for (; j < n; ++j) out[j] = static_cast<std::int16_t>(std::clamp(sum[j], -32768, 32767));
}

// Mixes every track into `fd` after its header: `frames` samples, each the clamped sum of the
// tracks that cover it; the evidence (when planned) sees each track's own samples.
mm::Result<void> mix_into(int fd, std::vector<TrackReader>& readers, std::uint64_t frames,
                          std::optional<LoudnessEvidence>& evidence) {
  std::vector<std::int32_t> sum(BLOCK_FRAMES);
  std::vector<std::int16_t> out(BLOCK_FRAMES);
  std::vector<std::vector<std::int16_t>> samples(readers.size(), std::vector<std::int16_t>(BLOCK_FRAMES));
  std::vector<std::size_t> first(readers.size()), count(readers.size());

  for (std::uint64_t z0 = 0; z0 < frames; z0 += BLOCK_FRAMES) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - z0));
    std::fill_n(sum.begin(), n, 0);
    for (std::size_t t = 0; t < readers.size(); ++t) {
      first[t] = count[t] = 0;
      const std::uint64_t start = readers[t].start();
      if (start >= z0 + n) continue;
      first[t] = start > z0 ? static_cast<std::size_t>(start - z0) : 0;
      count[t] = TRY(readers[t].read(samples[t].data(), n - first[t]));
      accumulate(sum.data() + first[t], samples[t].data(), count[t]);
    }
    clamp_into(out.data(), sum.data(), n);
    TRY(mm::write_all(fd, out.data(), n * 2));

    if (evidence) {
      // Window by window: a track's samples of the window, then the window closes.
      for (std::size_t w0 = 0; w0 < n; w0 += LoudnessEvidence::WINDOW) {
        const std::size_t w1 = std::min<std::size_t>(n, w0 + LoudnessEvidence::WINDOW);
        for (std::size_t t = 0; t < readers.size(); ++t) {
          const std::size_t a = std::max(w0, first[t]);
          const std::size_t b = std::min(w1, first[t] + count[t]);
          if (a < b) evidence->add(t, z0 + a, samples[t].data() + (a - first[t]), b - a);
        }
        evidence->end_frame(z0 + w1 - 1);
      }
    }
  }
  return {};
}

}  // namespace

mm::Result<ExportReceipt> Archive::export_to(const fs::path& destination) const {
  return export_to(destination, TRY(export_summary()));
}

mm::Result<ExportReceipt> Archive::export_to(const fs::path& destination, const Summary& summary) const {
  const std::uint64_t frames = summary.frames;
  if (frames == 0) return mm::fail("No sealed recording audio is available");
  if (frames > MAX_EXPORT_FRAMES) return mm::fail("Recording exceeds classic WAV export capacity");

  const Tracks tracks = TRY(read_tracks(root_));
  const auto prefixes = fragment_prefixes(root_);
  std::vector<TrackReader> readers;
  for (std::size_t i = 0; i < std::min(tracks.offsets.size(), prefixes.size()); ++i) {
    const std::size_t fragments = TRY(track_fragments(root_, prefixes[i])).size();
    readers.emplace_back(root_, prefixes[i], fragments, tracks.offsets[i].value_or(0));
  }

  auto temp = TRY(io::TempFile::create(root_));
  std::optional<LoudnessEvidence> evidence = plan_evidence(readers.size(), tracks, frames);

  unsigned char header[44];
  canonical_header(header, static_cast<std::uint32_t>(36 + 2 * frames),
                   static_cast<std::uint32_t>(2 * frames));
  TRY(mm::write_all(temp.fd(), header, sizeof header));
  TRY(mix_into(temp.fd(), readers, frames, evidence));
  TRY(mm::full_sync(temp.fd()));

  // Placement without replacing: a new link to the finished file, then the temporary name goes.
  if (::link(temp.path().c_str(), destination.c_str()) == 0) {
    temp.remove();
  } else if (errno == EEXIST) {
    auto same = io::identical(destination, temp.path());
    temp.remove();
    if (!TRY(std::move(same))) return mm::fail("Export destination contains different audio");
  } else {
    return mm::fail_errno();
  }

  fs::path parent = destination.parent_path();
  if (parent.empty()) {
    if (!destination.has_filename()) return mm::fail("Export has no parent");
    parent = ".";  // a bare file name lies in the working directory
  }
  TRY(io::sync_directory(parent));

  if (evidence) {
    if (auto p = evidence->persist(root_); !p)
      console::diagnostic("capture_evidence_failed: {}", p.error().message());
  } else if (::unlink((root_ / EVIDENCE_FILE).c_str()) != 0 && errno != ENOENT) {
    console::diagnostic("capture_evidence_failed: {}", mm::Error::from_errno(errno).message());
  }
  return summary;
}

}  // namespace archive
