#include "workspace_artifacts/workspace_artifacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <array>
#include <limits>
#include <system_error>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/dir_stream.hpp"
#include "base/text.hpp"
#include "common/utf8.hpp"
#include "core/storage.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"

namespace workspace_artifacts {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> UNENTERED_FOLDERS = {
    "node_modules", "__pycache__", ".pytest_cache", ".venv",  "venv",
    ".next",        ".nuxt",       ".cache",        "vendor", "target"};

constexpr std::array<std::string_view, 4> UNLISTED_NAMES = {"package.json", "package-lock.json",
                                                            "pnpm-lock.yaml", "yarn.lock"};
constexpr std::array<std::string_view, 9> UNLISTED_ENDINGS = {".d.ts", ".d.cts", ".cjs",  ".mjs", ".map",
                                                              ".lock", ".bare",  ".tmpl", ".pdl"};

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

std::optional<std::string_view> kind_of(std::string_view type) {
  for (const auto& row : KINDS)
    if (row.type == type) return row.kind;
  return std::nullopt;
}

bool is_unlisted_name(std::string_view name) {
  const std::string lowered = ascii::lower(text::trim(name));
  if (std::find(UNLISTED_NAMES.begin(), UNLISTED_NAMES.end(), lowered) != UNLISTED_NAMES.end()) return true;
  return std::any_of(UNLISTED_ENDINGS.begin(), UNLISTED_ENDINGS.end(),
                     [&](std::string_view end) { return lowered.ends_with(end); });
}

// The part of a file name after its last dot; none without a dot, or when the only dot
// opens the name.
std::optional<std::string_view> raw_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Whether `path` lies inside `root`, component by component (a sibling whose name merely
// begins with the root's name is not inside it).
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Folders above the deepest this many keep no descriptor; the walk opens them again through
// ".." on its way back, so a deep tree cannot exhaust the process's descriptors.
constexpr std::size_t OPEN_FOLDERS = 32;

// One folder being walked: its descriptor (while open), its identity, the names it held when
// it was opened (in the system's order) and where its relative path ends in the walk's path.
struct Frame {
  sys::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::size_t path_length = 0;
  bool temporary = false;  // whether its path is temporary (is_temporary_workspace_path)
  bool renamed = false;    // whether a name of its path was not UTF-8
};

// The folder behind `fd` (whose identity `st` gives) as a frame; none when it cannot be read.
std::optional<Frame> frame_of(sys::UniqueFd fd, const struct stat& st, std::size_t path_length,
                              bool temporary, bool renamed) {
  if (!fd || !S_ISDIR(st.st_mode)) return std::nullopt;
  const dir_stream::UniqueDir listing = dir_stream::open_copy(fd.get());
  if (!listing) return std::nullopt;
  Frame frame{std::move(fd), st.st_dev, st.st_ino, {}, 0, path_length, temporary, renamed};
  // Most folders hold a few names; this spares their first growth steps.
  frame.names.reserve(16);
  // A listing that fails part-way keeps the names read before the failure.
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") frame.names.emplace_back(name);
  }
  return frame;
}

// Opens the folder `name` inside `parent` without following a link, and only when it is still
// the folder that was looked at (`seen`).
sys::UniqueFd open_folder(int parent, const char* name, const struct stat& seen) {
  sys::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return {};
  return fd;
}

// Whether the link `name` inside `parent` leads to something inside `root`: its target is
// opened (links followed) and the kernel's name for it compared with the root.
bool link_stays_inside(int parent, const char* name, const fs::path& root) {
  const sys::UniqueFd target(::openat(parent, name, O_PATH | O_CLOEXEC));
  if (!target) return false;
  char resolved[PATH_MAX];
  const std::string self = fmt::format("/proc/self/fd/{}", target.get());
  const ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof resolved || resolved[0] != '/') return false;
  return inside(fs::path(std::string(resolved, static_cast<std::size_t>(n))), root);
}

}  // namespace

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

std::uint64_t millis_since_epoch(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return 0;
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(sec) * 1000u + static_cast<std::uint64_t>(nsec) / 1'000'000u;
  if (ms > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

bool is_safe_path_segment(std::string_view text) {
  if (text.empty() || text == "." || text::trim(text) != text) return false;
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  if (text.find("..") != std::string_view::npos) return false;
  if (has_control_character(text)) return false;
  const std::string lowered = ascii::lower(text);
  return lowered.find("%2f") == std::string::npos && lowered.find("%5c") == std::string::npos;
}

bool is_temporary_workspace_path(std::string_view relative_path) {
  std::size_t start = 0;
  for (;;) {
    const auto end = relative_path.find('/', start);
    const auto piece =
        relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (ascii::lowers_to(piece, "temp")) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool should_include_for_execution_scope(std::string_view relative_path, const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return relative_path == id || (relative_path.starts_with(id) && relative_path.size() > id.size() &&
                                   relative_path[id.size()] == '/');
  });
}

void collect_workspace_entries(const fs::path& root, const fs::path& folder, const std::string& prefix,
                               std::deque<WorkspaceEntry>& out) {
  // Every entry is looked at through its folder's descriptor, so the cost of an entry does not
  // grow with its depth. Folders are entered without following links: what lies below the
  // walked folder stays inside it, and only a link's target needs resolving to be judged.
  // The relative path of the folder being walked is kept once, in `path`, each frame knowing
  // where its own part ends, so a deep tree costs one name per level.
  std::string path = prefix;
  std::vector<Frame> stack;
  stack.reserve(2 * OPEN_FOLDERS);
  sys::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat top_st {};
  if (top && ::fstat(top.get(), &top_st) == 0) {
    if (auto frame = frame_of(std::move(top), top_st, path.size(), is_temporary_workspace_path(path), false))
      stack.push_back(std::move(*frame));
  }
  while (!stack.empty()) {
    if (stack.back().next == stack.back().names.size()) {
      sys::UniqueFd done = std::move(stack.back().fd);
      stack.pop_back();
      if (stack.empty()) continue;
      path.resize(stack.back().path_length);
      if (stack.back().fd) continue;
      Frame& parent = stack.back();
      struct stat seen {};
      seen.st_dev = parent.dev;
      seen.st_ino = parent.ino;
      parent.fd = open_folder(done.get(), "..", seen);
      if (!parent.fd) return;  // the tree was moved under the walk: nothing above is reachable
      continue;
    }
    Frame& frame = stack.back();
    const std::string& raw_name = frame.names[frame.next++];
    const std::string name = text::lossy_utf8(raw_name);
    if (name.starts_with('.')) continue;
    // A path the system cannot take whole could not be opened by whoever reads the listing;
    // nothing below such a folder could be listed either.
    if ((path.empty() ? 0 : path.size() + 1) + name.size() >= PATH_MAX) continue;
    struct stat own {};
    if (::fstatat(frame.fd.get(), raw_name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(own.st_mode) &&
        std::find(UNENTERED_FOLDERS.begin(), UNENTERED_FOLDERS.end(), name) != UNENTERED_FOLDERS.end())
      continue;
    // Only a link needs a second look, at what it leads to.
    struct stat followed = own;
    if (S_ISLNK(own.st_mode) && ::fstatat(frame.fd.get(), raw_name.c_str(), &followed, 0) != 0) continue;
    if (S_ISLNK(own.st_mode) && !link_stays_inside(frame.fd.get(), raw_name.c_str(), root)) continue;
    const std::size_t folder_length = path.size();
    if (!path.empty()) path += '/';
    path += name;
    // Judged a name at a time: the whole path, judged for every entry, costs a deep tree its
    // depth squared.
    const bool temporary = frame.temporary || ascii::lowers_to(name, "temp");
    const bool renamed = frame.renamed || name != raw_name;

    if (S_ISREG(followed.st_mode)) {
      WorkspaceEntry entry;
      entry.name = name;
      entry.relative_path = path;
      if (auto ext = raw_extension(raw_name); ext && utf8::is_valid(*ext))
        entry.extension = ascii::lower(*ext);
      entry.modified_sec = followed.st_mtim.tv_sec;
      entry.modified_nsec = followed.st_mtim.tv_nsec;
      entry.size = static_cast<std::uint64_t>(followed.st_size);
      entry.temporary = temporary;
      entry.renamed = renamed;
      out.push_back(std::move(entry));
    }
    // Entered only as a folder in its own right: a link to a folder is never walked.
    std::optional<Frame> child;
    if (S_ISDIR(own.st_mode) && S_ISDIR(followed.st_mode))
      // The folder opened is the one looked at (`own`), so its identity is known.
      child =
          frame_of(open_folder(frame.fd.get(), raw_name.c_str(), own), own, path.size(), temporary, renamed);
    if (!child) {
      path.resize(folder_length);
      continue;
    }
    stack.push_back(std::move(*child));
    if (stack.size() > OPEN_FOLDERS) stack[stack.size() - 1 - OPEN_FOLDERS].fd.reset();
  }
}

std::expected<std::vector<WorkspaceArtifact>, std::string> list_workspace_artifacts(
    std::string_view chat_id, const std::optional<std::vector<std::string>>& execution_ids,
    bool include_temporary) {
  const fs::path app_root = TRY(storage::app_root());
  if (!is_safe_path_segment(chat_id)) return std::unexpected(std::string("invalid_chat_id"));
  const fs::path session = app_root / "sessions" / std::string(chat_id);
  struct stat st {};
  if (::stat(session.c_str(), &st) != 0) return std::vector<WorkspaceArtifact>{};
  std::error_code ec;
  const fs::path root = fs::canonical(session, ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve session: {}", ec.message()));

  std::vector<std::string> ids;
  if (execution_ids) {
    for (const auto& id : *execution_ids) {
      if (!is_safe_path_segment(id)) return std::unexpected(std::string("invalid_execution_id"));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }

  std::deque<WorkspaceEntry> entries;
  collect_workspace_entries(root, session, "", entries);

  std::vector<WorkspaceArtifact> artifacts;
  artifacts.reserve(entries.size());
  // Two names that differ only in bytes that are not UTF-8 come out as the same path; paths
  // are distinct otherwise, and only then need comparing. The paths listed so far are views of
  // the artifacts' own: the vector never grows past what it reserved, so they stay where they
  // are. Each path is kept once, in its artifact (and once more in its id); the entry's copy is
  // moved there.
  const bool may_repeat =
      std::any_of(entries.begin(), entries.end(), [](const WorkspaceEntry& entry) { return entry.renamed; });
  std::unordered_set<std::string_view> seen;
  if (may_repeat) seen.reserve(entries.size());
  for (auto& entry : entries) {
    if (!should_include_for_execution_scope(entry.relative_path, ids)) continue;
    if (is_unlisted_name(entry.name)) continue;
    const bool temporary = entry.temporary;
    if (temporary && !include_temporary) continue;
    if (!entry.extension) continue;
    const auto kind = kind_of(*entry.extension);
    if (!kind) continue;
    if (may_repeat && seen.contains(entry.relative_path)) continue;
    WorkspaceArtifact artifact;
    artifact.id = fmt::format("fs-{}", entry.relative_path);
    artifact.name = std::move(entry.name);
    artifact.type = std::move(*entry.extension);
    artifact.path = std::move(entry.relative_path);
    artifact.created_at = millis_since_epoch(entry.modified_sec, entry.modified_nsec);
    artifact.modified_at = artifact.created_at;
    artifact.size = entry.size;
    artifact.kind = std::string(*kind);
    artifact.is_temporary = temporary;
    artifacts.push_back(std::move(artifact));
    if (may_repeat) seen.insert(artifacts.back().path);
  }
  std::stable_sort(artifacts.begin(), artifacts.end(),
                   [](const WorkspaceArtifact& a, const WorkspaceArtifact& b) {
                     if (a.created_at != b.created_at) return a.created_at > b.created_at;
                     return a.path < b.path;
                   });
  return artifacts;
}

}  // namespace workspace_artifacts
