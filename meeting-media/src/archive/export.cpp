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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Frames mixed per step: whole evidence windows, so a window never spans two steps. Four
// seconds (375 KiB of samples): each block costs the threads a hand-over and the file a write
// (a 60-minute export took 0.74 s with one-second blocks, 0.63 s with these); the rings hold
// 12 blocks whatever the recording's length.
constexpr std::size_t BLOCK_FRAMES = 40 * LoudnessEvidence::WINDOW;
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
        auto fragment = TRY(open_fragment(path));
        fd_ = std::move(fragment.fd);
        offset_ = fragment.layout.data_offset;
        remaining_ = fragment.layout.data_size / 2;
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

// `out[j] = clamp(out[j] + s[j])` to 16 bits; eight samples at a time (paddsw) where the
// processor takes them. An archive has at most two tracks, and for two this is exactly the
// clamped sum of both: the first track is added to silence, the second clamps the sum.
static_assert(std::size(TRACK_PREFIXES) == 2, "the mix clamps after each track");
void add_clamped(std::int16_t* out, const std::int16_t* s, std::size_t n) {
  std::size_t j = 0;
#ifdef __SSE2__
  for (; j + 8 <= n; j += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_adds_epi16(a, b));
  }
#endif
  for (; j < n; ++j)
    out[j] = static_cast<std::int16_t>(std::clamp(std::int32_t{out[j]} + std::int32_t{s[j]}, -32768, 32767));
}

// Sample buffers handed from one thread to another in order: one side fills the next free
// buffer, the other takes them in the order they were filled. A few buffers at most are in
// flight, so memory does not grow with the recording. Either side may close the ring, with the
// failure that stopped it if any: the other side then sees the end (after what was filled before
// it) and that failure.
class BufferRing {
 public:
  explicit BufferRing(std::size_t samples) {
    for (auto& buffer : buffers_) buffer.resize(samples);
  }
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  // The buffer to fill next, once one is free; nullptr once the ring is closed.
  std::int16_t* acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_ < DEPTH || closed_; });
    return closed_ ? nullptr : buffers_[(first_ + queued_) % DEPTH].data();
  }
  // Hands over the buffer `acquire` gave, holding `n` samples.
  void submit(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      sizes_[(first_ + queued_) % DEPTH] = n;
      ++queued_;
    }
    changed_.notify_all();
  }
  // The oldest filled buffer, once there is one; an empty span once the ring is closed and
  // every buffer filled before is taken.
  std::span<const std::int16_t> front() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_ > 0 || closed_; });
    if (queued_ == 0) return {};
    return {buffers_[first_].data(), sizes_[first_]};
  }
  // Gives the buffer `front` showed back to be filled again.
  void pop() {
    {
      std::lock_guard lock(mutex_);
      first_ = (first_ + 1) % DEPTH;
      --queued_;
    }
    changed_.notify_all();
  }
  // Nothing more is filled; `error` is why, if one side failed. A failure counts even after the
  // ring was closed (a writer still empties it after the last block), and the first one is kept.
  void close(std::optional<mm::Error> error = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (!error_) error_ = std::move(error);
    }
    changed_.notify_all();
  }
  // The failure the ring was closed with, if any.
  mm::Result<void> status() {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static constexpr std::size_t DEPTH = 4;

  std::array<std::vector<std::int16_t>, DEPTH> buffers_;
  std::array<std::size_t, DEPTH> sizes_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t first_ = 0;   // the oldest filled buffer
  std::size_t queued_ = 0;  // buffers filled and not yet taken
  bool closed_ = false;
  std::optional<mm::Error> error_;
};

// Reads a track ahead on a thread of its own: copying the samples out of the files is most of
// the export's work, and the tracks and the output are copied side by side.
class ReadAhead {
 public:
  explicit ReadAhead(TrackReader reader) : reader_(std::move(reader)), ring_(BLOCK_FRAMES) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    ring_.close();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t start() const { return reader_.start(); }

  mm::Result<void> begin() {
    thread_ = TRY(threads::spawn_thread("export-reader", [this] { run(); }));
    return {};
  }
  // Reads up to `n` samples; fewer only when the track has no more.
  mm::Result<std::size_t> read(std::int16_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const auto block = ring_.front();
      if (block.empty()) {
        TRY(ring_.status());
        break;
      }
      const std::size_t take = std::min(n - got, block.size() - used_);
      std::copy_n(block.data() + used_, take, out + got);
      got += take;
      used_ += take;
      if (used_ == block.size()) {
        ring_.pop();
        used_ = 0;
      }
    }
    return got;
  }

 private:
  void run() {
    while (std::int16_t* buffer = ring_.acquire()) {
      auto got = reader_.read(buffer, BLOCK_FRAMES);
      if (!got) return ring_.close(std::move(got.error()));
      if (*got == 0) return ring_.close();
      ring_.submit(*got);
    }
  }

  TrackReader reader_;  // the reading thread's own once it runs
  BufferRing ring_;
  std::size_t used_ = 0;  // samples already taken from the oldest block
  std::thread thread_;
};

// Writes the mixed blocks, in order, on a thread of its own: copying a block into the file
// takes about as long as reading and mixing the next one, and the two go on side by side.
// Every few MiB it starts the disk's writing of what it has written, so that the export's final
// flush finds most of the file already on the disk instead of all of it.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd), ring_(BLOCK_FRAMES) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() { (void)finish(); }

  mm::Result<void> start() {
    thread_ = TRY(threads::spawn_thread("export-writer", [this] { run(); }));
    return {};
  }
  // The buffer to fill next, once the writer has one free; the writer's failure, if any.
  mm::Result<std::int16_t*> acquire() {
    if (std::int16_t* buffer = ring_.acquire()) return buffer;
    TRY(ring_.status());
    return mm::fail("The export's writer has stopped");
  }
  // Queues the first `n` samples of the buffer `acquire` gave.
  void submit(std::size_t n) { ring_.submit(n); }
  // Waits until everything queued is written; the writer's failure, if any.
  mm::Result<void> finish() {
    ring_.close();
    if (thread_.joinable()) thread_.join();
    return ring_.status();
  }

 private:
  static constexpr std::size_t WRITEBACK_BYTES = 8 << 20;

  void run() {
    std::size_t unflushed = 0;  // bytes written since the disk last started writing
    for (auto block = ring_.front(); !block.empty(); block = ring_.front()) {
      if (auto written = mm::write_all(fd_, block.data(), block.size() * 2); !written)
        return ring_.close(std::move(written.error()));
      unflushed += block.size() * 2;
      if (unflushed >= WRITEBACK_BYTES) {
        // Only a start: a failure to write shows in the final flush.
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unflushed = 0;
      }
      ring_.pop();
    }
  }

  int fd_;
  BufferRing ring_;
  std::thread thread_;
};

// Mixes every track into `fd` after its header: `frames` samples, each the clamped sum of the
// tracks that cover it; the evidence (when planned) sees each track's own samples.
mm::Result<void> mix_into(int fd, std::vector<TrackReader> tracks, std::uint64_t frames,
                          std::optional<LoudnessEvidence>& evidence) {
  std::vector<std::unique_ptr<ReadAhead>> readers;
  for (auto& track : tracks) {
    readers.push_back(std::make_unique<ReadAhead>(std::move(track)));
    TRY(readers.back()->begin());
  }
  BlockWriter writer(fd);
  TRY(writer.start());
  std::vector<std::vector<std::int16_t>> samples(readers.size(), std::vector<std::int16_t>(BLOCK_FRAMES));
  std::vector<std::size_t> first(readers.size()), count(readers.size());

  for (std::uint64_t z0 = 0; z0 < frames; z0 += BLOCK_FRAMES) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - z0));
    std::int16_t* out = TRY(writer.acquire());
    std::fill_n(out, n, 0);
    for (std::size_t t = 0; t < readers.size(); ++t) {
      first[t] = count[t] = 0;
      const std::uint64_t start = readers[t]->start();
      if (start >= z0 + n) continue;
      first[t] = start > z0 ? static_cast<std::size_t>(start - z0) : 0;
      count[t] = TRY(readers[t]->read(samples[t].data(), n - first[t]));
      add_clamped(out + first[t], samples[t].data(), count[t]);
    }
    writer.submit(n);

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
  TRY(mix_into(temp.fd(), std::move(readers), frames, evidence));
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
