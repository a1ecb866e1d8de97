/*
 * Recognises fragment files by name, lists them, and moves them from open to sealed.
 * sealed_fragment_path is the gate for changes: both delete_fragment and seal_fragment go through
 * it before touching a file, and it accepts only open fragments directly inside the archive root.
 * The listing functions look at names alone, and track_fragments also demands an unbroken index
 * sequence. Sealing depends on its order: validate, flush the contents, rename, flush the folder.
 */
#include "archive/fragments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/files.hpp"
#include "archive/layout.hpp"
#include "archive/wav.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"
#include "common/utf8.hpp"

namespace archive {
namespace {

constexpr std::string_view OPEN_SUFFIX = ".wav.open";
constexpr std::string_view SEALED_SUFFIX = ".wav";
constexpr std::string_view FRAGMENT_PREFIXES[] = {"part-", "microphone-part-", "system-part-"};

// Path components with empty and "." parts left out, as a path's components are compared.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    // "/a/./b/" and "/a/b" both become "/", "a", "b", since a trailing slash yields an empty last
    // component. The comparison is textual: ".." and symbolic links are not resolved.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Checks prefix, suffix and encoding but not the index digits, so "part-x.wav.open" is listed as
// unfinished although sealed_fragment_path refuses it.
bool is_unfinished_name(std::string_view name) {
  return name.ends_with(OPEN_SUFFIX) && utf8::is_valid(name) &&
         std::any_of(std::begin(FRAGMENT_PREFIXES), std::end(FRAGMENT_PREFIXES),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// Every '%' doubled, so a muxer's pattern substitution leaves the folder alone.
std::string escape_percent(const fs::path& p) {
  // Bytes that are not UTF-8 are kept as they are, so the pattern still names this folder.
  std::string out;
  for (char c : p.native()) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") &&
         std::all_of(name.begin() + 4, name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

mm::Result<fs::path> sealed_fragment_path(const fs::path& root, const fs::path& fragment) {
  if (!fragment.has_parent_path() || components(fragment.parent_path()) != components(root))
    return mm::fail("Fragment is outside its archive");
  std::string name = fragment.filename().native();
  if (name.empty() || !utf8::is_valid(name)) return mm::fail("Invalid fragment name");
  std::string_view rest = name;
  while (rest.starts_with("microphone-")) rest.remove_prefix(std::strlen("microphone-"));
  while (rest.starts_with("system-")) rest.remove_prefix(std::strlen("system-"));
  // 14 is the 5 bytes of "part-" plus the 9 of ".wav.open", so prefix and suffix cannot overlap in
  // a shorter name.
  if (rest.size() < 14 || !rest.starts_with("part-") || !rest.ends_with(OPEN_SUFFIX))
    return mm::fail("Not an open fragment");
  // 5 + 8 digits + 9 makes 22. "part-7.wav.open" has 15 bytes, so it passes the test above and
  // fails here with the index error.
  if (rest.size() != 22 ||
      !std::all_of(rest.begin() + 5, rest.begin() + 13, [](char c) { return c >= '0' && c <= '9'; }))
    return mm::fail("Invalid fragment index");
  fs::path sealed = fragment;
  // Drops only the last extension: "part-00000007.wav.open" becomes "part-00000007.wav".
  sealed.replace_extension();
  if (io::exists(sealed)) return mm::fail("Refusing to overwrite a sealed fragment");
  return sealed;
}

mm::Result<std::vector<fs::path>> unsealed_fragments(const fs::path& root) {
  const auto names = TRY(io::list_names(root, is_unfinished_name));
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(root / name);
  return out;
}

// Builds two sorted lists: the sealed names, which are returned, and all names, which are checked
// for gaps. A track without fragments gives an empty list, not an error.
mm::Result<std::vector<fs::path>> track_fragments(const fs::path& root, const std::string& prefix) {
  const std::string lead = prefix + "part-";
  auto names = TRY(io::list_names(root, [&](std::string_view name) {
    return name.starts_with(lead) && (name.ends_with(SEALED_SUFFIX) || name.ends_with(OPEN_SUFFIX)) &&
           utf8::is_valid(name);
  }));
  std::vector<std::string> sealed, all;
  for (auto& name : names) {
    // Copied, not moved, because the loop below goes through the same names again.
    if (name.ends_with(SEALED_SUFFIX)) sealed.push_back(name);
  }
  std::sort(sealed.begin(), sealed.end());
  const std::size_t sealed_count = sealed.size();
  all = sealed;
  for (auto& name : names) {
    if (name.ends_with(OPEN_SUFFIX) && is_unfinished_name(name)) all.push_back(std::move(name));
  }
  names.clear();
  std::sort(all.begin(), all.end());

  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& file_name = all[i];
    std::string_view name = file_name;
    while (name.ends_with(".open")) name.remove_suffix(5);
    // The name expected at position i is built and compared whole, so a gap, a duplicate or a
    // malformed index shows up as a mismatch. With an empty prefix, i = 7 expects
    // "part-00000007.wav".
    const bool in_place = name == fmt::format("{}{:08d}.wav", lead, i);
    // The first sealed_count positions must hold sealed files. Sealed 0 and 1 with open 2 passes;
    // sealed 0 and 2 with open 1 fails at i = 1, because an open fragment lies inside the sealed
    // run.
    const bool sealed_here = i >= sealed_count || file_name.ends_with(SEALED_SUFFIX);
    if (!in_place || !sealed_here)
      return mm::fail("Missing or invalid sealed fragment; refusing to compress the timeline");
  }
  std::vector<fs::path> out;
  out.reserve(sealed.size());
  for (const auto& name : sealed) out.push_back(root / name);
  return out;
}

std::vector<std::string> fragment_prefixes(const fs::path& root) {
  if (io::exists(root / TRACKS_FILE)) return {TRACK_PREFIXES[0], TRACK_PREFIXES[1]};
  return {""};
}

// Only the "%08d" may act as a placeholder, so the root is escaped first: a folder "50%" appears
// as "50%%". A track number of 2 or more falls back to the first track's prefix.
std::string Archive::track_location_pattern(std::size_t track) const {
  return (fs::path(escape_percent(root_)) /
          (std::string(TRACK_PREFIXES[track < 2 ? track : 0]) + "part-%08d.wav.open"))
      .native();
}

// The gate also fails when the sealed name exists, so an open fragment with a sealed twin is not
// deleted. The folder flush makes the removal itself durable.
mm::Result<void> Archive::delete_fragment(const fs::path& fragment) const {
  TRY(sealed_fragment_path(root_, fragment));  // only a fragment of this archive
  if (::unlink(fragment.c_str()) != 0) return mm::fail_errno();
  return io::sync_directory(root_);
}

mm::Result<void> Archive::seal_fragment(const fs::path& fragment) const {
  const fs::path sealed = TRY(sealed_fragment_path(root_, fragment));
  TRY_CONTEXT(inspect(fragment), "Validating closed fragment");
  {
    // Contents must reach storage before the rename; otherwise a crash could leave a sealed name
    // on incomplete data. The block closes the descriptor before the file is renamed.
    auto fd = TRY_CONTEXT(io::open_regular(fragment, O_RDWR), "Opening closed fragment for durable flush");
    TRY_CONTEXT(mm::full_sync(fd.get()), "Flushing closed fragment");
  }
  // The sealed name was free when the path was computed, but may have been taken since; this call
  // refuses an existing target itself.
  TRY_CONTEXT(io::rename_noreplace(fragment, sealed), "Committing sealed fragment filename");
  return io::sync_directory(root_);
}

}  // namespace archive
