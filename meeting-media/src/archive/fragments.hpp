// An archive's fragments by name: "part-00000007.wav.open" while the muxer writes one,
// "part-00000007.wav" once sealed, each prefixed "microphone-" or "system-" in an archive with
// a track table. Naming, listing in timeline order, and the temporary files' names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace archive {

namespace fs = std::filesystem;

// The sealed name of an unsealed fragment of `root`; refused when it is not one, or when
// the sealed name is taken.
mm::Result<fs::path> sealed_fragment_path(const fs::path& root, const fs::path& fragment);
// Every unsealed fragment of `root`, in listing order.
mm::Result<std::vector<fs::path>> unsealed_fragments(const fs::path& root);
// A track's sealed fragments in order, refused unless they run from index 0 without a gap
// (only unsealed ones may follow the last).
mm::Result<std::vector<fs::path>> track_fragments(const fs::path& root, const std::string& prefix);
// The tracks' name prefixes: "microphone-" and "system-" with a track table, else "".
std::vector<std::string> fragment_prefixes(const fs::path& root);

// ".tmp" followed by 6 ASCII letters or digits.
bool is_temporary_name(std::string_view name);

}  // namespace archive
