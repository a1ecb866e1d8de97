// `tracks.json`, the archive's track table: each track's first frame on the recording's
// timeline (null until the track delivered audio) and the measured relative clock drift.
// Always replaced durably as a whole, so a reader sees the old table or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace archive {

struct Tracks {
  std::vector<std::optional<std::uint64_t>> offsets;
  std::optional<double> relative_drift_ppm;
};

// The compact text and its strict reading (also the older form `[[offsets...], drift]`).
std::string encode_tracks(const Tracks& tracks);
mm::Result<Tracks> decode_tracks(std::string_view text);

// Replaces `tracks.json` durably (temporary file, flush, rename, flush the folder); a drift
// that is not finite is stored as null.
mm::Result<void> persist_tracks(const std::filesystem::path& root,
                                const std::vector<std::optional<std::uint64_t>>& offsets,
                                std::optional<double> relative_drift_ppm);

// The archive's table: one or two tracks. Without the file, a single track at offset 0,
// unless track fragments show that the file went missing.
mm::Result<Tracks> read_tracks(const std::filesystem::path& root);

}  // namespace archive
