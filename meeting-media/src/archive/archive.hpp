#pragma once
// A recording's crash-safe archive: one folder owned by exactly one process at a time
// (an exclusive lock on its `owner.lock`), each track a numbered series of sealed WAV
// fragments, `tracks.json` with the tracks' start offsets, and the records written when
// capture ends. Also the operations that read an archive as a whole: summary, export,
// validation, discard and the capture evidence.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace archive {

namespace fs = std::filesystem;

inline constexpr std::uint32_t SAMPLE_RATE = 48000;
inline constexpr std::uint32_t PROVISIONAL_RIFF_SIZE = 0x7FFF0024;
inline constexpr std::uint32_t PROVISIONAL_DATA_SIZE = 0x7FFF0000;
// Largest export a classic WAV header can describe (about 12 h 25 min).
inline constexpr std::uint64_t MAX_EXPORT_FRAMES = 2147481598;

inline constexpr const char* OWNER_LOCK = "owner.lock";
inline constexpr const char* TRACKS_FILE = "tracks.json";
inline constexpr const char* TERMINAL_FILE = "terminal.json";
inline constexpr const char* EVIDENCE_FILE = "capture-evidence.bin";
inline constexpr const char* DISCARD_MARKER = "discarded";

// Track 0 is the microphone, track 1 the system audio.
inline constexpr const char* TRACK_PREFIXES[2] = {"microphone-", "system-"};

// `tracks.json`: each track's first frame on the recording's timeline (null until the track
// delivered audio) and the measured relative clock drift.
struct Tracks {
  std::vector<std::optional<std::uint64_t>> offsets;
  std::optional<double> relative_drift_ppm;
};

struct Summary {
  std::uint64_t frames = 0;
  std::uint64_t unsealed_fragments = 0;
  bool partial = true;  // no terminal record
};

using ExportReceipt = Summary;

// Records a track's start offset into `tracks.json` at once; shareable across threads.
using Recorder = std::function<mm::Result<void>(std::size_t track, std::uint64_t offset)>;

class Archive {
 public:
  // Creates the folder (not its parents; an existing entry fails), sets it to 0700, then
  // returns what `recover` returns for it.
  static mm::Result<Archive> create(const fs::path& root);
  // Takes ownership: opens (creating) `owner.lock` close-on-exec and locks it without waiting.
  static mm::Result<Archive> acquire(const fs::path& root);
  // Acquires, refuses a discarded archive, then seals, repairs or deletes what a crash left.
  static mm::Result<Archive> recover(const fs::path& root);
  // Takes ownership and deletes everything but `owner.lock` and the `discarded` marker.
  static mm::Result<void> discard(const fs::path& root);

  // Ownership ends when the archive goes (its lock's descriptor is closed).
  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;

  const fs::path& root() const { return root_; }

  // Writes `tracks.json` with `count` null offsets and a null drift.
  mm::Result<void> configure_tracks(std::size_t count) const;
  // A recorder over a table of `count` offsets, all null at start.
  Recorder start_recorder(std::size_t count) const;

  // "<root>/part-%08d.wav.open" with every '%' of the root doubled.
  std::string location_pattern() const;
  // The same with the track's prefix: "<root>/microphone-part-%08d.wav.open".
  std::string track_location_pattern(std::size_t track) const;

  // Seals (validate, flush, rename without replacing, flush the folder) or deletes a closed
  // fragment of this archive.
  mm::Result<void> close_fragment(const fs::path& fragment, bool seal) const;

  mm::Result<Summary> summary() const;
  // Mixes the tracks into one WAV file at `destination`, placed without replacing anything.
  mm::Result<ExportReceipt> export_to(const fs::path& destination) const;

  // Naming and listing, by folder.
  static mm::Result<fs::path> sealed_fragment_path(const fs::path& root, const fs::path& fragment);
  static mm::Result<std::vector<fs::path>> unsealed_fragments(const fs::path& root);
  static mm::Result<std::vector<fs::path>> track_fragments(const fs::path& root,
                                                           const std::string& prefix);
  static std::vector<std::string> prefixes(const fs::path& root);
  static mm::Result<Tracks> tracks(const fs::path& root);

 private:
  Archive(fs::path root, mm::UniqueFd lock) : root_(std::move(root)), lock_(std::move(lock)) {}

  fs::path root_;
  mm::UniqueFd lock_;
};

// Replaces `tracks.json` durably (temporary file, flush, rename, flush the folder).
mm::Result<void> persist_tracks(const fs::path& root,
                                const std::vector<std::optional<std::uint64_t>>& offsets,
                                std::optional<double> relative_drift_ppm);
// The compact `tracks.json` text and its strict reading.
std::string encode_tracks(const Tracks& tracks);
mm::Result<Tracks> decode_tracks(std::string_view text);

// Opens a folder read-only, forces it to stable storage, closes it.
mm::Result<void> sync_directory(const fs::path& folder);

// Validates a WAV file as a complete archive fragment; returns its frame count.
mm::Result<std::uint64_t> inspect(const fs::path& file);
// `--validate-wav`: exactly `inspect`.
mm::Result<void> validate_wav(const fs::path& file);

// Byte-for-byte comparison of two files.
mm::Result<bool> identical(const fs::path& a, const fs::path& b);

// Loudness profile of both tracks of an export, 100 ms windows, `capture-evidence.bin`.
class LoudnessEvidence {
 public:
  static constexpr std::uint32_t WINDOW = 4800;
  static mm::Result<LoudnessEvidence> create(std::uint64_t frames);

  // Adds sample `s` of track 0/1 at output frame `z`.
  void add(std::size_t track, std::uint64_t z, std::int16_t s) {
    Track& t = tracks_[track];
    t.sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(s) * s);
    t.count += 1;
    if (!t.first) t.first = z;
    t.end = z + 1;
  }
  // Called after output frame `z`: closes the windows that end there.
  void end_frame(std::uint64_t z) {
    if ((z + 1) % WINDOW == 0 || z + 1 == frames_) close_window(z / WINDOW);
  }
  // Writes `capture-evidence.bin` when both tracks contributed; not forced to storage.
  mm::Result<void> persist(const fs::path& root) const;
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
