/*
 * Lists the files of one chat's session folder as artifacts, newest first. The work runs in two
 * passes: a walk records every entry it may report, folders included, with paths relative to the
 * session, and then a filter drops what is out of scope, temporary, unlisted by name or of an
 * unknown type. The walk compares canonical paths, so the caller must resolve the session folder
 * first. Entries that cannot be read are left out silently; errors are returned for bad ids, an
 * unavailable app root or a session that cannot be resolved.
 */
#include "artifacts/workspace_artifacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "app/storage.hpp"
#include "node/region.hpp"
#include "node/text.hpp"
#include "shell/try.hpp"

namespace workspace_artifacts {
namespace {

namespace fs = std::filesystem;

// Matched by exact, case-sensitive name at any depth, and just for real folders: a regular file
// called "vendor" passes this test.
constexpr std::array<std::string_view, 10> UNENTERED_FOLDERS = {
    "node_modules", "__pycache__", ".pytest_cache", ".venv",  "venv",
    ".next",        ".nuxt",       ".cache",        "vendor", "target"};

// Compared with a lower-cased name, so entries must be lower case. "package.json" has to be named
// because "json" is a listed type.
constexpr std::array<std::string_view, 4> UNLISTED_NAMES = {"package.json", "package-lock.json",
                                                            "pnpm-lock.yaml", "yarn.lock"};
// Tested against the end of the whole name, which allows endings with two dots: for "index.d.ts"
// the extension alone would be "ts". Entries must be lower case.
constexpr std::array<std::string_view, 9> UNLISTED_ENDINGS = {".d.ts", ".d.cts", ".cjs",  ".mjs", ".map",
                                                              ".lock", ".bare",  ".tmpl", ".pdl"};

// `type` is an extension in lower case without its dot, the form in which the walk stores
// extensions.
struct KindRow {
  std::string_view type;
  std::string_view kind;
};
// The 37 listed types with their kinds.
constexpr std::array<KindRow, 37> KINDS = {{
    {"htm", "website"},     {"html", "website"},     {"png", "image"},         {"jpg", "image"},
    {"jpeg", "image"},      {"gif", "image"},        {"svg", "image"},         {"webp", "image"},
    {"xls", "spreadsheet"}, {"xlsx", "spreadsheet"}, {"csv", "spreadsheet"},   {"ppt", "slide-deck"},
    {"pptx", "slide-deck"}, {"mp3", "audio"},        {"wav", "audio"},         {"ogg", "audio"},
    {"m4a", "audio"},       {"aac", "audio"},        {"flac", "audio"},        {"mp4", "video"},
    {"mov", "video"},       {"avi", "video"},        {"mkv", "video"},         {"webm", "video"},
    {"zip", "archive"},     {"tar", "archive"},      {"rar", "archive"},       {"gz", "archive"},
    {"7z", "archive"},      {"pdf", "document"},     {"doc", "document"},      {"docx", "document"},
    {"txt", "document"},    {"md", "document"},      {"markdown", "document"}, {"mmark", "document"},
    {"json", "other"},
}};

// Changes A to Z alone, whatever the locale. Bytes of multi-byte UTF-8 characters lie outside that
// range and stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects lower case: "PNG" finds nothing. The returned view points at a string literal, so it
// outlives the call.
std::optional<std::string_view> kind_of(std::string_view type) {
  for (const auto& row : KINDS)
    if (row.type == type) return row.kind;
  return std::nullopt;
}

// Trimming and lowering come first, so "Package.JSON" is matched as "package.json".
bool is_unlisted_name(std::string_view name) {
  const std::string lowered = ascii_lower(node::text::trim(name));
  if (std::find(UNLISTED_NAMES.begin(), UNLISTED_NAMES.end(), lowered) != UNLISTED_NAMES.end()) return true;
  return std::any_of(UNLISTED_ENDINGS.begin(), UNLISTED_ENDINGS.end(),
                     [&](std::string_view end) { return lowered.ends_with(end); });
}

// The part of a file name after its last dot; none without a dot, or when the only dot
// opens the name.
std::optional<std::string_view> raw_extension(std::string_view name) {
  // "a.tar.gz" gives "gz" and ".env" gives none. "report." gives an empty extension rather than
  // none, and `kind_of` then finds no row for it.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Whether `path` lies inside `root`, component by component (a sibling whose name merely
// begins with the root's name is not inside it).
bool inside(const fs::path& path, const fs::path& root) {
  // Compares text and resolves nothing, so both paths must already be canonical. With root /s/c1,
  // the path /s/c10/a fails at "c1" against "c10"; the root itself counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  // Without the cast, a signed char would make the bytes of non-ASCII characters negative, and
  // they would pass for control characters.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// One folder being walked: its remaining entries in the order the system gave them.
struct Frame {
  // `prefix` is the folder's path relative to the session, empty at the top. The iterator keeps
  // its place while subfolders are walked.
  fs::path folder;
  std::string prefix;
  fs::directory_iterator it;
};

}  // namespace

// The ordered object keeps insertion order, so the keys are written in the order given here.
nlohmann::ordered_json to_json(const WorkspaceArtifact& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["type"] = a.type;
  out["path"] = a.path;
  out["createdAt"] = a.created_at;
  out["modifiedAt"] = a.modified_at;
  out["size"] = a.size;
  out["kind"] = a.kind;
  out["isTemporary"] = a.is_temporary;
  return out;
}

// Rounds down to whole milliseconds: 5 s and 1,999,999 ns give 5001. Times before 1970 become 0,
// and the 128-bit product lets a result too large for 64 bits be capped instead of wrapping.
std::uint64_t millis_since_epoch(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return 0;
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(sec) * 1000u + static_cast<std::uint64_t>(nsec) / 1'000'000u;
  if (ms > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Tests an id that will be used as a single folder name. ".." is refused anywhere, so "a..b" fails
// too, and the text is lowered so that "%2F" and "%2f" are both caught.
bool is_safe_path_segment(std::string_view text) {
  if (text.empty() || node::text::trim(text) != text) return false;
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  if (text.find("..") != std::string_view::npos) return false;
  if (has_control_character(text)) return false;
  const std::string lowered = ascii_lower(text);
  return lowered.find("%2f") == std::string::npos && lowered.find("%5c") == std::string::npos;
}

// Compares whole pieces regardless of ASCII case: "out/Temp/a.png" is temporary, "template/a.png"
// is not. The last piece counts as well.
bool is_temporary_workspace_path(std::string_view relative_path) {
  std::size_t start = 0;
  for (;;) {
    const auto end = relative_path.find('/', start);
    const auto piece =
        relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (ascii_lower(piece) == "temp") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// No ids means no restriction. The check for '/' right after the id keeps "e1" from matching
// "e10/a.png", while "e1/a.png" matches; the size test comes first so the index stays in range.
bool should_include_for_execution_scope(std::string_view relative_path, const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return relative_path == id || (relative_path.starts_with(id) && relative_path.size() > id.size() &&
                                   relative_path[id.size()] == '/');
  });
}

// Walks depth first with its own stack, so deep trees do not use up the call stack. `root` must be
// canonical, since each entry's resolved path is compared with it; `folder` need not be. Results
// are appended to `out`.
void collect_workspace_entries(const fs::path& root, const fs::path& folder, const std::string& prefix,
                               std::vector<WorkspaceEntry>& out) {
  std::vector<Frame> stack;
  // A folder that cannot be opened is not pushed, so it contributes no entries and the walk goes
  // on.
  auto open = [&stack](const fs::path& dir, std::string rel) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) stack.push_back(Frame{dir, std::move(rel), std::move(it)});
  };
  open(folder, prefix);
  while (!stack.empty()) {
    // Valid only until the stack changes: `open` may reallocate it. The path and prefix are
    // therefore copied out before they are needed below.
    Frame& frame = stack.back();
    if (frame.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::path path = frame.it->path();
    const std::string prefix_here = frame.prefix;
    std::error_code ec;
    // Advances before the entry is examined, so that each `continue` below moves on to the next
    // entry instead of meeting the same one forever.
    frame.it.increment(ec);
    if (ec) frame.it = fs::directory_iterator();  // the rest of this folder cannot be read

    const std::string raw_name = path.filename().string();
    const std::string name = node::text::lossy_utf8(raw_name);
    if (name.starts_with('.')) continue;
    // Two looks at the entry: this one does not follow a link, `stat` below does. Together they
    // tell a real folder from a link to one.
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec) continue;
    if (fs::is_directory(own) &&
        std::find(UNENTERED_FOLDERS.begin(), UNENTERED_FOLDERS.end(), name) != UNENTERED_FOLDERS.end())
      continue;
    struct stat followed {};
    // Fails for a link whose target is missing, which drops the link.
    if (::stat(path.c_str(), &followed) != 0) continue;
    const fs::path canonical = fs::canonical(path, ec);
    // Drops links that resolve to somewhere outside the session.
    if (ec || !inside(canonical, root)) continue;
    const std::string relative = prefix_here.empty() ? name : prefix_here + "/" + name;
    if (relative.empty()) continue;

    WorkspaceEntry entry;
    entry.name = name;
    entry.relative_path = relative;
    entry.is_folder = fs::is_directory(own) && S_ISDIR(followed.st_mode);
    // Everything but a regular file, or a link to one, keeps no extension. That is how a link to a
    // folder, recorded with `is_folder` false, is later left out of the artifacts.
    if (S_ISREG(followed.st_mode)) {
      if (auto ext = raw_extension(raw_name); ext && node::region::is_valid_utf8(*ext))
        entry.extension = ascii_lower(*ext);
    }
    entry.modified_sec = followed.st_mtim.tv_sec;
    entry.modified_nsec = followed.st_mtim.tv_nsec;
    entry.size = static_cast<std::uint64_t>(followed.st_size);
    out.push_back(std::move(entry));
    // Entered only as a folder in its own right: a link to a folder is listed, never walked.
    if (out.back().is_folder) open(path, relative);
  }
}

std::expected<std::vector<WorkspaceArtifact>, std::string> list_workspace_artifacts(
    std::string_view chat_id, const std::optional<std::vector<std::string>>& execution_ids,
    bool include_temporary) {
  const fs::path app_root = TRY(storage::app_root());
  if (!is_safe_path_segment(chat_id)) return std::unexpected(std::string("invalid_chat_id"));
  const fs::path session = app_root / "sessions" / std::string(chat_id);
  struct stat st {};
  // A chat without a session folder yet has an empty list, not an error.
  if (::stat(session.c_str(), &st) != 0) return std::vector<WorkspaceArtifact>{};
  std::error_code ec;
  // Resolved so that `inside` compares like with like even when the app root is itself reached
  // through a link.
  const fs::path root = fs::canonical(session, ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve session: {}", ec.message()));

  std::vector<std::string> ids;
  // An absent list and an empty one both leave `ids` empty, which selects the whole session. A
  // single bad id fails the entire call.
  if (execution_ids) {
    for (const auto& id : *execution_ids) {
      if (!is_safe_path_segment(id)) return std::unexpected(std::string("invalid_execution_id"));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }

  std::vector<WorkspaceEntry> entries;
  // The empty prefix makes relative paths start just below the session, where an execution id must
  // be the first piece to match.
  collect_workspace_entries(root, session, "", entries);

  std::vector<WorkspaceArtifact> artifacts;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    if (!should_include_for_execution_scope(entry.relative_path, ids)) continue;
    if (entry.is_folder || is_unlisted_name(entry.name)) continue;
    const bool temporary = is_temporary_workspace_path(entry.relative_path);
    if (temporary && !include_temporary) continue;
    if (!entry.extension) continue;
    const auto kind = kind_of(*entry.extension);
    if (!kind) continue;
    WorkspaceArtifact artifact;
    artifact.id = fmt::format("fs-{}", entry.relative_path);
    // Should `lossy_utf8` turn two raw names into the same text, their ids coincide and the first
    // one met is kept.
    if (!seen.insert(artifact.id).second) continue;
    artifact.name = entry.name;
    artifact.type = *entry.extension;
    artifact.path = entry.relative_path;
    // Both times come from the modification time; no creation time is read.
    artifact.created_at = millis_since_epoch(entry.modified_sec, entry.modified_nsec);
    artifact.modified_at = artifact.created_at;
    artifact.size = entry.size;
    artifact.kind = std::string(*kind);
    artifact.is_temporary = temporary;
    artifacts.push_back(std::move(artifact));
  }
  // Newest first, with equal times ordered by path, so the result does not depend on the order in
  // which the system lists a folder.
  std::stable_sort(artifacts.begin(), artifacts.end(),
                   [](const WorkspaceArtifact& a, const WorkspaceArtifact& b) {
                     if (a.created_at != b.created_at) return a.created_at > b.created_at;
                     return a.path < b.path;
                   });
  return artifacts;
}

}  // namespace workspace_artifacts
