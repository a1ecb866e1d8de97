// Export: the archive's tracks mixed onto their common timeline into one WAV file, placed
// without replacing anything, with the capture evidence beside the fragments.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/evidence.hpp"
#include "archive/files.hpp"
#include "archive/fragments.hpp"
#include "archive/layout.hpp"
#include "archive/tracks_file.hpp"
#include "archive/wav.hpp"
#include "base/console.hpp"
#include "base/fd_io.hpp"
#include "base/threads.hpp"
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

// `out[j] = clamp(out[j] + s[j])` to 16 bits, in groups of SAMPLE_LANES: see SAMPLE_LANES. An
// archive has at most two tracks, and for two this is exactly the clamped sum of both: the
// first track is added to silence, the second clamps the sum.
static_assert(std::size(TRACK_PREFIXES) == 2, "the mix clamps after each track");
void add_clamped(std::int16_t* __restrict out, const std::int16_t* __restrict s, std::size_t n) {
  const auto add = [](std::int16_t a, std::int16_t b) {
    return static_cast<std::int16_t>(std::clamp(std::int32_t{a} + std::int32_t{b}, -32768, 32767));
  };
  std::size_t j = 0;
  for (; j + SAMPLE_LANES <= n; j += SAMPLE_LANES)
    for (std::size_t k = 0; k < SAMPLE_LANES; ++k) out[j + k] = add(out[j + k], s[j + k]);
  for (; j < n; ++j) out[j] = add(out[j], s[j]);
}

// Writes the mixed blocks, in order, on a thread of its own: copying a block into the file
// takes about as long as reading and mixing the next one, and the two go on side by side.
// A few blocks wait at most, so memory does not grow with the recording. Every few MiB it
// starts the disk's writing of what it has written, so that the export's final flush finds
// most of the file already on the disk instead of all of it.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) {
    for (auto& buffer : buffers_) buffer.resize(BLOCK_FRAMES);
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() { (void)finish(); }

  mm::Result<void> start() {
    thread_ = TRY(threads::spawn_thread("export-writer", [this] { run(); }));
    return {};
  }
  // The buffer to fill next, once the writer has one free.
  std::int16_t* acquire() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return queued_ < DEPTH || error_; });
    return buffers_[(first_ + queued_) % DEPTH].data();
  }
  // Queues the first `n` samples of the buffer `acquire` gave; the writer's failure, if any.
  mm::Result<void> submit(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      if (error_) return std::unexpected(*error_);
      sizes_[(first_ + queued_) % DEPTH] = n;
      ++queued_;
    }
    filled_.notify_one();
    return {};
  }
  // Waits until everything queued is written; the writer's failure, if any.
  mm::Result<void> finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    filled_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static constexpr std::size_t DEPTH = 4;
  static constexpr std::size_t WRITEBACK_BYTES = 8 << 20;

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      filled_.wait(lock, [&] { return queued_ > 0 || done_; });
      if (queued_ == 0) return;
      const std::size_t index = first_;
      lock.unlock();
      auto written = mm::write_all(fd_, buffers_[index].data(), sizes_[index] * 2);
      unflushed_ += sizes_[index] * 2;
      if (written && unflushed_ >= WRITEBACK_BYTES) {
        // Only a start: a failure to write shows in the final flush.
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unflushed_ = 0;
      }
      lock.lock();
      if (!written) error_ = written.error();
      first_ = (first_ + 1) % DEPTH;
      --queued_;
      free_.notify_one();
      if (error_) return;
    }
  }

  int fd_;
  std::size_t unflushed_ = 0;  // bytes written since the disk last started writing (writer's own)
  std::array<std::vector<std::int16_t>, DEPTH> buffers_;
  std::array<std::size_t, DEPTH> sizes_{};
  std::mutex mutex_;
  std::condition_variable filled_, free_;
  std::size_t first_ = 0;   // the oldest queued buffer
  std::size_t queued_ = 0;  // buffers waiting to be written
  bool done_ = false;
  std::optional<mm::Error> error_;
  std::thread thread_;
};

// Mixes every track into `fd` after its header: `frames` samples, each the clamped sum of the
// tracks that cover it; the evidence (when planned) sees each track's own samples.
mm::Result<void> mix_into(int fd, std::vector<TrackReader>& readers, std::uint64_t frames,
                          std::optional<LoudnessEvidence>& evidence) {
  BlockWriter writer(fd);
  TRY(writer.start());
  std::vector<std::vector<std::int16_t>> samples(readers.size(), std::vector<std::int16_t>(BLOCK_FRAMES));
  std::vector<std::size_t> first(readers.size()), count(readers.size());

  for (std::uint64_t z0 = 0; z0 < frames; z0 += BLOCK_FRAMES) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - z0));
    std::int16_t* out = writer.acquire();
    std::fill_n(out, n, 0);
    for (std::size_t t = 0; t < readers.size(); ++t) {
      first[t] = count[t] = 0;
      const std::uint64_t start = readers[t].start();
      if (start >= z0 + n) continue;
      first[t] = start > z0 ? static_cast<std::size_t>(start - z0) : 0;
      count[t] = TRY(readers[t].read(samples[t].data(), n - first[t]));
      add_clamped(out + first[t], samples[t].data(), count[t]);
    }
    TRY(writer.submit(n));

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
  return writer.finish();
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
