// What an archive holds: its length on the recording's timeline, the fragments still unsealed
// and whether capture ended with its terminal record.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "archive/archive.hpp"
#include "archive/files.hpp"
#include "archive/fragments.hpp"
#include "archive/tracks_file.hpp"
#include "archive/wav.hpp"
#include "base/try.hpp"

namespace archive {
namespace {

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A fragment's frames from its header (the same checks as `inspect`, without the samples).
mm::Result<std::uint64_t> header_frames(const fs::path& file) {
  return TRY(open_fragment(file)).layout.data_size / 2;
}

}  // namespace

mm::Result<Summary> Archive::summary() const {
  return summarize(true);
}

mm::Result<Summary> Archive::export_summary() const {
  return summarize(false);
}

mm::Result<Summary> Archive::summarize(bool read_samples) const {
  const Tracks tracks = TRY(read_tracks(root_));
  Summary summary;
  summary.unsealed_fragments = TRY(unsealed_fragments(root_)).size();
  const auto prefixes = fragment_prefixes(root_);
  const std::size_t pairs = std::min(tracks.offsets.size(), prefixes.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    std::uint64_t frames = 0;
    for (const auto& fragment : TRY(track_fragments(root_, prefixes[i])))
      frames += read_samples ? TRY(inspect(fragment)) : TRY(header_frames(fragment));
    if (frames == 0) continue;
    if (!tracks.offsets[i]) return mm::fail("Missing track start offset");
    std::uint64_t end;
    if (__builtin_add_overflow(*tracks.offsets[i], frames, &end))
      return mm::fail("Archive duration overflow");
    summary.frames = std::max(summary.frames, end);
  }
  summary.partial = !regular_file(root_ / TERMINAL_FILE);
  return summary;
}

}  // namespace archive
