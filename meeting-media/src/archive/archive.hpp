// A recording's crash-safe archive owned by this process: one folder owned by exactly one
// process at a time (an exclusive lock on its `owner.lock`, held while the `Archive` lives),
// each track a numbered series of sealed WAV fragments (see fragments.hpp) and the track
// table (tracks_file.hpp). What the owner does with it: recover it after a crash, keep the
// track table, seal fragments, sum it up, export it, discard it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "archive/layout.hpp"
#include "base/error.hpp"
#include "common/unique_fd.hpp"

namespace archive {

namespace fs = std::filesystem;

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

  // The muxer's location pattern for a track, every '%' of the root doubled:
  // "<root>/microphone-part-%08d.wav.open".
  std::string track_location_pattern(std::size_t track) const;

  // Seals a closed fragment of this archive: validates it, flushes it, renames it to its
  // sealed name without replacing anything and flushes the folder.
  mm::Result<void> seal_fragment(const fs::path& fragment) const;
  // Deletes a closed fragment of this archive that is not to be kept, and flushes the folder.
  mm::Result<void> delete_fragment(const fs::path& fragment) const;

  // Validates every sealed fragment by reading it whole.
  mm::Result<Summary> summary() const;
  // The same summary from the fragments' headers only, for an export: the export reads every
  // sample anyway and fails as the summary would on one that cannot be read.
  mm::Result<Summary> export_summary() const;
  // Mixes the tracks into one WAV file at `destination`, placed without replacing anything.
  mm::Result<ExportReceipt> export_to(const fs::path& destination) const;
  // The same with the export summary the caller already made.
  mm::Result<ExportReceipt> export_to(const fs::path& destination, const Summary& summary) const;

 private:
  Archive(fs::path root, sys::UniqueFd lock) : root_(std::move(root)), lock_(std::move(lock)) {}
  mm::Result<Summary> summarize(bool read_samples) const;

  fs::path root_;
  sys::UniqueFd lock_;
};

}  // namespace archive
