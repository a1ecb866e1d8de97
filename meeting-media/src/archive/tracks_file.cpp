/*
 * Writes and reads the archive's track table and supplies the callback that records when tracks
 * start. Writers go through `persist_tracks`, which encodes the complete table and swaps it in by
 * rename; nothing is merged with the table on disk. Reading decodes strictly and then checks the
 * track count.
 */
#include "archive/tracks_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/files.hpp"
#include "archive/layout.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"
#include "protocol.hpp"
#include "strict_json.hpp"

namespace archive {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The order matters: the contents are flushed before the rename, so the target name never points
// at unflushed data, and the folder is flushed last so that the rename itself survives a crash.
// Creating the temporary file in `root` keeps both names in one folder.
mm::Result<void> replace_durably(const fs::path& root, const fs::path& target, std::string_view text) {
  auto temp = TRY(io::TempFile::create(root));
  TRY(mm::write_all(temp.fd(), text.data(), text.size()));
  TRY(mm::full_sync(temp.fd()));
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return mm::fail_errno();
  temp.keep();
  return io::sync_directory(root);
}

}  // namespace

// Offsets {0, unset} without a drift give {"offsets":[0,null],"relative_drift_ppm":null}.
std::string encode_tracks(const Tracks& tracks) {
  std::string out = R"({"offsets":[)";
  for (std::size_t i = 0; i < tracks.offsets.size(); ++i) {
    if (i) out += ',';
    out += tracks.offsets[i] ? fmt::format("{}", *tracks.offsets[i]) : std::string("null");
  }
  out += R"(],"relative_drift_ppm":)";
  out += tracks.relative_drift_ppm ? worker::format_number(*tracks.relative_drift_ppm) : "null";
  out += '}';
  return out;
}

mm::Result<Tracks> decode_tracks(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed) return mm::fail(std::move(parsed).error());
  const json root = std::move(*parsed);
  // Both pointers refer into `root`, which must outlive them. `drift` stays null when an object
  // lacks that field, which reads the same as an explicit null; `offsets` is required.
  const json* offsets = nullptr;
  const json* drift = nullptr;
  if (root.is_object()) {
    auto o = root.find("offsets");
    if (o == root.end()) return mm::fail("missing field `offsets`");
    offsets = &*o;
    auto d = root.find("relative_drift_ppm");
    if (d != root.end()) drift = &*d;
  } else if (root.is_array()) {
    if (root.size() != 2) return mm::fail("invalid length for archive tracks");
    offsets = &root[0];
    drift = &root[1];
  } else {
    return mm::fail("invalid type for archive tracks");
  }

  Tracks tracks;
  if (!offsets->is_array()) return mm::fail("invalid type for `offsets`");
  for (const json& entry : *offsets) {
    // Only non-negative integers count as unsigned here, so -1 and 1.0 are both refused.
    if (entry.is_null())
      tracks.offsets.emplace_back();
    else if (entry.is_number_unsigned())
      tracks.offsets.emplace_back(entry.get<std::uint64_t>());
    else
      return mm::fail("invalid offset in archive tracks");
  }
  if (drift && !drift->is_null()) {
    if (!drift->is_number()) return mm::fail("invalid type for `relative_drift_ppm`");
    tracks.relative_drift_ppm = drift->get<double>();
  }
  return tracks;
}

mm::Result<void> persist_tracks(const fs::path& root,
                                const std::vector<std::optional<std::uint64_t>>& offsets,
                                std::optional<double> relative_drift_ppm) {
  Tracks tracks{offsets, relative_drift_ppm};
  // JSON has no form for NaN or infinity, and `decode_tracks` accepts only a number or null.
  if (tracks.relative_drift_ppm && !std::isfinite(*tracks.relative_drift_ppm))
    tracks.relative_drift_ppm.reset();
  return replace_durably(root, root / TRACKS_FILE, encode_tracks(tracks));
}

mm::Result<Tracks> read_tracks(const fs::path& root) {
  const fs::path file = root / TRACKS_FILE;
  if (!io::exists(file)) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return mm::fail_errno(ec.value());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.starts_with("microphone-part-") || name.starts_with("system-part-"))
        return mm::fail("Missing archive track metadata");
    }
    return Tracks{{std::uint64_t{0}}, std::nullopt};
  }
  auto fd = TRY(io::open_regular(file, O_RDONLY));
  std::string text;
  char buf[4096];
  for (;;) {
    const std::size_t got = TRY(mm::read_full(fd.get(), buf, sizeof buf));
    if (got == 0) break;
    text.append(buf, got);
  }
  auto tracks = TRY(decode_tracks(text));
  // `decode_tracks` accepts any number of offsets; the limit of one or two is applied only here.
  if (tracks.offsets.empty() || tracks.offsets.size() > 2) return mm::fail("Invalid archive tracks");
  return tracks;
}

// Starts the table afresh with every offset null, replacing an existing one. A count outside 1 to
// 2 would be written but then refused by `read_tracks`.
mm::Result<void> Archive::configure_tracks(std::size_t count) const {
  return persist_tracks(root_, std::vector<std::optional<std::uint64_t>>(count), std::nullopt);
}

Recorder Archive::start_recorder(std::size_t count) const {
  struct State {
    fs::path root;
    std::mutex lock;
    std::vector<std::optional<std::uint64_t>> offsets;
  };
  // The callback and its copies share this state, so it lives as long as any of them and does not
  // need the Archive object. Offsets start out null rather than being loaded from the file.
  auto state = std::make_shared<State>();
  state->root = root_;
  state->offsets.resize(count);
  return [state](std::size_t track, std::uint64_t offset) -> mm::Result<void> {
    // Held through the write as well: otherwise two tracks starting together could rename their
    // tables in the wrong order, and the older one would drop an offset.
    std::lock_guard guard(state->lock);
    if (track >= state->offsets.size()) return mm::fail("Invalid archive track");
    state->offsets[track] = offset;
    return persist_tracks(state->root, state->offsets, std::nullopt);
  };
}

}  // namespace archive
