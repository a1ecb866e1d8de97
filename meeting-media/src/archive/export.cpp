// Reading an archive as a whole: summary, export, comparison, discard and capture evidence.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/io.hpp"
#include "base/startup.hpp"

namespace archive {

using mm::Error;
using mm::Result;

static_assert(std::endian::native == std::endian::little, "samples are read in place");

namespace {

// Frames mixed per step: whole evidence windows, so a window never spans two steps.
constexpr std::size_t BLOCK_FRAMES = 10 * LoudnessEvidence::WINDOW;

// One track during export: its sealed fragments played back to back from its start frame.
// The listing has checked that they run from index 0 without a gap, so the reader names them
// by index and holds no list whose size grows with the recording.
class TrackReader {
 public:
  TrackReader(fs::path root, std::string prefix, std::size_t fragments, std::uint64_t start)
      : root_(std::move(root)), prefix_(std::move(prefix)), fragments_(fragments), start_(start) {}

  std::uint64_t start() const { return start_; }

  // Reads up to `n` samples; fewer only when the track has no more.
  Result<std::size_t> read(std::int16_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (remaining_ == 0) {
        fd_.reset();
        if (next_ == fragments_) break;
        const fs::path path = root_ / fmt::format("{}part-{:08d}.wav", prefix_, next_++);
        auto fd = io::open_regular(path, O_RDONLY);
        if (!fd) return std::unexpected(fd.error());
        auto layout = io::fragment_layout(fd->get());
        if (!layout) return std::unexpected(layout.error());
        if (::lseek(fd->get(), static_cast<off_t>(layout->data_offset), SEEK_SET) < 0)
          return mm::fail_errno();
        fd_ = std::move(*fd);
        remaining_ = layout->data_size / 2;
        continue;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - got));
      auto bytes = io::read_full(fd_.get(), out + got, want * 2);
      if (!bytes) return std::unexpected(bytes.error());
      if (*bytes != want * 2) return mm::fail("Fragment audio ended before its declared size");
      got += want;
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
  mm::UniqueFd fd_;
  std::uint64_t remaining_ = 0;  // samples left in the open fragment
};

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------- summary

Result<Summary> Archive::summary() const {
  auto tracks = Archive::tracks(root_);
  if (!tracks) return std::unexpected(tracks.error());
  auto unfinished = unsealed_fragments(root_);
  if (!unfinished) return std::unexpected(unfinished.error());
  const auto prefixes = Archive::prefixes(root_);

  Summary summary;
  summary.unsealed_fragments = unfinished->size();
  const std::size_t pairs = std::min(tracks->offsets.size(), prefixes.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    auto fragments = track_fragments(root_, prefixes[i]);
    if (!fragments) return std::unexpected(fragments.error());
    std::uint64_t frames = 0;
    for (const auto& fragment : *fragments) {
      auto n = inspect(fragment);
      if (!n) return std::unexpected(n.error());
      frames += *n;
    }
    if (frames == 0) continue;
    if (!tracks->offsets[i]) return mm::fail("Missing track start offset");
    std::uint64_t end;
    if (__builtin_add_overflow(*tracks->offsets[i], frames, &end))
      return mm::fail("Archive duration overflow");
    summary.frames = std::max(summary.frames, end);
  }
  summary.partial = !regular_file(root_ / TERMINAL_FILE);
  return summary;
}

// ---------------------------------------------------------------- export

Result<ExportReceipt> Archive::export_to(const fs::path& destination) const {
  auto summary = this->summary();
  if (!summary) return summary;
  const std::uint64_t frames = summary->frames;
  if (frames == 0) return mm::fail("No sealed recording audio is available");
  if (frames > MAX_EXPORT_FRAMES) return mm::fail("Recording exceeds classic WAV export capacity");

  auto tracks = Archive::tracks(root_);
  if (!tracks) return std::unexpected(tracks.error());
  const auto prefixes = Archive::prefixes(root_);
  std::vector<TrackReader> readers;
  for (std::size_t i = 0; i < std::min(tracks->offsets.size(), prefixes.size()); ++i) {
    auto fragments = track_fragments(root_, prefixes[i]);
    if (!fragments) return std::unexpected(fragments.error());
    readers.emplace_back(root_, prefixes[i], fragments->size(), tracks->offsets[i].value_or(0));
  }

  auto temp = io::create_temp(root_);
  if (!temp) return std::unexpected(temp.error());
  auto abandon = [&](Error e) -> Result<ExportReceipt> {
    ::unlink(temp->path.c_str());
    return mm::fail(std::move(e));
  };

  std::optional<LoudnessEvidence> evidence;
  if (readers.size() == 2 && tracks->relative_drift_ppm &&
      std::isfinite(*tracks->relative_drift_ppm) &&
      (static_cast<double>(frames) / 48000.0) * std::fabs(*tracks->relative_drift_ppm) / 1e6 <=
          0.25) {
    auto built = LoudnessEvidence::create(frames);
    if (built)
      evidence = std::move(*built);
    else
      startup::diagnostic("capture_evidence_failed: {}", built.error().message());
  }

  unsigned char header[44];
  io::canonical_header(header, static_cast<std::uint32_t>(36 + 2 * frames),
                       static_cast<std::uint32_t>(2 * frames));
  if (auto w = io::write_all(temp->fd.get(), header, sizeof header); !w) return abandon(w.error());

  std::vector<std::int32_t> sum(BLOCK_FRAMES);
  std::vector<std::int16_t> out(BLOCK_FRAMES);
  std::vector<std::vector<std::int16_t>> samples(readers.size(),
                                                 std::vector<std::int16_t>(BLOCK_FRAMES));
  std::vector<std::size_t> first(readers.size()), count(readers.size());

  for (std::uint64_t z0 = 0; z0 < frames; z0 += BLOCK_FRAMES) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - z0));
    std::fill_n(sum.begin(), n, 0);
    for (std::size_t t = 0; t < readers.size(); ++t) {
      first[t] = count[t] = 0;
      const std::uint64_t start = readers[t].start();
      if (start >= z0 + n) continue;
      first[t] = start > z0 ? static_cast<std::size_t>(start - z0) : 0;
      auto got = readers[t].read(samples[t].data(), n - first[t]);
      if (!got) return abandon(got.error());
      count[t] = *got;
      const std::int16_t* s = samples[t].data();
      std::int32_t* acc = sum.data() + first[t];
      for (std::size_t j = 0; j < count[t]; ++j) acc[j] += s[j];
    }
    for (std::size_t j = 0; j < n; ++j)
      out[j] = static_cast<std::int16_t>(std::clamp(sum[j], -32768, 32767));
    if (auto w = io::write_all(temp->fd.get(), out.data(), n * 2); !w) return abandon(w.error());

    if (evidence) {
      // Window by window: a track's samples of the window, then the window closes.
      for (std::size_t w0 = 0; w0 < n; w0 += LoudnessEvidence::WINDOW) {
        const std::size_t w1 = std::min<std::size_t>(n, w0 + LoudnessEvidence::WINDOW);
        for (std::size_t t = 0; t < readers.size(); ++t) {
          const std::size_t a = std::max(w0, first[t]);
          const std::size_t b = std::min(w1, first[t] + count[t]);
          for (std::size_t j = a; j < b; ++j) evidence->add(t, z0 + j, samples[t][j - first[t]]);
        }
        evidence->end_frame(z0 + w1 - 1);
      }
    }
  }

  if (auto s = io::full_sync(temp->fd.get()); !s) return abandon(s.error());
  temp->fd.reset();

  // Placement without replacing: a new link to the finished file, then the temporary name goes.
  if (::link(temp->path.c_str(), destination.c_str()) == 0) {
    ::unlink(temp->path.c_str());
  } else if (errno == EEXIST) {
    auto same = identical(destination, temp->path);
    ::unlink(temp->path.c_str());
    if (!same) return std::unexpected(same.error());
    if (!*same) return mm::fail("Export destination contains different audio");
  } else {
    return abandon(Error::from_errno(errno));
  }

  fs::path parent = destination.parent_path();
  if (parent.empty()) {
    if (!destination.has_filename()) return mm::fail("Export has no parent");
    parent = ".";  // a bare file name lies in the working directory
  }
  if (auto s = sync_directory(parent); !s) return std::unexpected(s.error());

  if (evidence) {
    if (auto p = evidence->persist(root_); !p)
      startup::diagnostic("capture_evidence_failed: {}", p.error().message());
  } else if (::unlink((root_ / EVIDENCE_FILE).c_str()) != 0 && errno != ENOENT) {
    startup::diagnostic("capture_evidence_failed: {}", Error::from_errno(errno).message());
  }
  return summary;
}

// ---------------------------------------------------------------- comparison

Result<bool> identical(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0) return mm::fail_errno();
  if (::stat(b.c_str(), &sb) != 0) return mm::fail_errno();
  if (sa.st_size != sb.st_size) return false;
  auto fa = io::open_regular(a, O_RDONLY);
  if (!fa) return std::unexpected(fa.error());
  auto fb = io::open_regular(b, O_RDONLY);
  if (!fb) return std::unexpected(fb.error());
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    auto na = io::read_full(fa->get(), ba.data(), ba.size());
    if (!na) return std::unexpected(na.error());
    if (*na == 0) return true;
    auto nb = io::read_full(fb->get(), bb.data(), *na);
    if (!nb) return std::unexpected(nb.error());
    if (*nb < *na) return mm::fail("Comparison file is shorter than its length");
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
  }
}

// ---------------------------------------------------------------- discard

Result<void> Archive::discard(const fs::path& root) {
  auto owned = acquire(root);
  if (!owned) return std::unexpected(owned.error());
  const fs::path marker = root / DISCARD_MARKER;
  auto created = io::open_file(marker, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (created) {
    if (auto s = io::full_sync(created->get()); !s) return s;
  } else {
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0) return std::unexpected(created.error());
    if (!S_ISREG(st.st_mode)) return mm::fail("Invalid discard marker");
  }
  if (created) created->reset();
  if (auto s = sync_directory(root); !s) return s;

  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return mm::fail_errno(ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return mm::fail_errno(ec.value());
    const std::string name = it->path().filename().native();
    if (name == OWNER_LOCK || name == DISCARD_MARKER) continue;
    if (::unlink(it->path().c_str()) != 0) return mm::fail_errno();
  }
  if (ec) return mm::fail_errno(ec.value());
  return sync_directory(root);
}

// ---------------------------------------------------------------- capture evidence

Result<LoudnessEvidence> LoudnessEvidence::create(std::uint64_t frames) {
  LoudnessEvidence e;
  e.frames_ = frames;
  const std::uint64_t windows = (frames + WINDOW - 1) / WINDOW;
  try {
    e.levels_.assign(static_cast<std::size_t>(windows * 2), static_cast<std::int8_t>(-128));
  } catch (const std::exception& ex) {
    return mm::fail(fmt::format("Cannot allocate the evidence level table: {}", ex.what()));
  }
  return e;
}

std::int8_t LoudnessEvidence::level(std::uint64_t sum_squares, std::uint64_t count) {
  const double rms = std::sqrt(static_cast<double>(sum_squares) / static_cast<double>(count));
  if (rms <= 0) return -127;
  const double db = std::floor(20.0 * std::log10(rms / 32768.0));
  return static_cast<std::int8_t>(std::clamp(db, -127.0, 0.0));
}

void LoudnessEvidence::close_window(std::uint64_t window) {
  for (std::size_t t = 0; t < 2; ++t) {
    Track& track = tracks_[t];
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
  io::put_le32(p + 4, SAMPLE_RATE);
  io::put_le32(p + 8, WINDOW);
  io::put_le64(p + 12, frames_);
  io::put_le64(p + 20, tracks_[0].first.value_or(0));
  io::put_le64(p + 28, tracks_[0].end);
  io::put_le64(p + 36, tracks_[1].first.value_or(0));
  io::put_le64(p + 44, tracks_[1].end);
  out.append(reinterpret_cast<const char*>(levels_.data()), levels_.size());
  return out;
}

Result<void> LoudnessEvidence::persist(const fs::path& root) const {
  if (!tracks_[0].first || !tracks_[1].first) return {};
  auto temp = io::create_temp(root);
  if (!temp) return std::unexpected(temp.error());
  const std::string data = bytes();
  auto written = io::write_all(temp->fd.get(), data.data(), data.size());
  if (written && ::rename(temp->path.c_str(), (root / EVIDENCE_FILE).c_str()) != 0)
    written = mm::fail_errno();
  if (!written) ::unlink(temp->path.c_str());
  return written;
}

}  // namespace archive
