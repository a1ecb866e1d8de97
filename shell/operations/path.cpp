// Path operations for pages: pure text work on paths (nothing is read from the disk), and the
// system's named folders.
#include <filesystem>

#include <glib.h>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace path_ops {
namespace {

namespace fs = std::filesystem;

// "a/b/" names "b": trailing separators do not make an empty last component.
fs::path without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The loop above stops at one character, so "/" stays the root and does not become empty.
  return fs::path(text);
}

// Gives the last component, without `ext` if the name ends with it: "a/b.txt/" with ".txt" gives
// "b".
OpResult basename(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  const auto ext = TRY(call.args.opt_text("ext", MAX_PATH_BYTES));
  std::string name = without_trailing_separators(text).filename().string();
  // The root has an empty filename, and "." and ".." name no entry of their own, so all of these
  // are refused.
  if (name.empty() || name == "/" || name == "." || name == "..")
    return std::unexpected(std::string("path has no last component"));
  // The name must be longer than the suffix, so ".txt" with the suffix ".txt" stays whole instead
  // of becoming empty.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
    name.resize(name.size() - ext->size());
  return value(name);
}

OpResult dirname(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  const fs::path path = without_trailing_separators(text);
  // Refuses "/", which has no relative part, and a lone "a", whose parent would be empty text.
  // "/a" gives "/" and "a/b/" gives "a".
  if (!path.has_relative_path() || !path.has_parent_path())
    return std::unexpected(std::string("path has no parent"));
  return value(path.parent_path().string());
}

OpResult extname(OpCall& call) {
  const std::string text = TRY(call.args.path("path"));
  const std::string ext = without_trailing_separators(text).extension().string();
  // An extension includes its dot, so a size below 2 covers both no extension and a bare final
  // dot, as in "name.". "a.tar.gz" gives "gz", and a name like ".profile" has none.
  if (ext.size() < 2) return std::unexpected(std::string("path has no extension"));
  return value(ext.substr(1));
}

OpResult is_absolute(OpCall& call) {
  return value(fs::path(TRY(call.args.path("path"))).is_absolute());
}

// An absolute part discards what was gathered before it: "a", "/b", "c" gives "/b/c". No parts
// give an empty path.
fs::path joined(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out;
}

// Folded lexically: "." dropped, "name/.." removed; no trailing separator except for "/".
std::string folded(const fs::path& path) {
  // Works on the text alone, so links are not followed: "link/.." folds away even if the link
  // leads elsewhere. "a/b/.." normalises to "a/", and the loop below trims it to "a".
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::string(".") : text;
}

// Only joins, without folding: "a" and "../b" give "a/../b". Use normalize or resolve for a folded
// result.
OpResult join(OpCall& call) {
  return value(joined(TRY(call.args.path_list("paths"))).string());
}

OpResult normalize(OpCall& call) {
  return value(folded(fs::path(TRY(call.args.path("path")))));
}

OpResult resolve(OpCall& call) {
  const fs::path path = joined(TRY(call.args.path_list("paths")));
  std::error_code error;
  // The working folder is read only for a relative path, so an absolute one still resolves when
  // that folder cannot be read. An empty base leaves the path as it is.
  const fs::path base = path.is_absolute() ? fs::path() : fs::current_path(error);
  if (error) return std::unexpected(fmt::format("failed to read the working folder: {}", error.message()));
  // With the working folder "/w", the parts "a" and "../b" give "/w/b".
  return value(folded(base / path));
}

// GLib returns null for a folder that is not configured. The text it returns belongs to GLib, so
// it is copied and not freed.
std::optional<std::string> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  return dir ? std::optional<std::string>(dir) : std::nullopt;
}

// The named folder, or nullopt when this system does not set it.
std::expected<std::optional<std::string>, std::string> named_folder(const Core& core,
                                                                    const std::string& name) {
  const std::string& id = core.context.identity.identifier;
  if (name == "home") return std::optional<std::string>(g_get_home_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "cache") return std::optional<std::string>(g_get_user_cache_dir());
  if (name == "config") return std::optional<std::string>(g_get_user_config_dir());
  if (name == "data") return std::optional<std::string>(g_get_user_data_dir());
  if (name == "runtime") return std::optional<std::string>(g_get_user_runtime_dir());
  if (name == "temp") return std::optional<std::string>(g_get_tmp_dir());
  if (name == "resource") return std::optional<std::string>(AppHandle(core.self.lock()).resource_dir());
  if (name == "app_config")
    return std::optional<std::string>(std::string(g_get_user_config_dir()) + "/" + id);
  if (name == "app_data") return std::optional<std::string>(std::string(g_get_user_data_dir()) + "/" + id);
  if (name == "app_cache") return std::optional<std::string>(std::string(g_get_user_cache_dir()) + "/" + id);
  // Logs go under the user's state folder, apart from the data and cache folders, in a `logs`
  // folder inside the one named by the identifier.
  if (name == "app_log")
    return std::optional<std::string>(std::string(g_get_user_state_dir()) + "/" + id + "/logs");
  return std::unexpected(fmt::format("unknown folder {}", shown(name)));
}

OpResult resolve_directory(OpCall& call) {
  const std::string name = TRY(call.args.text("directory", MAX_ID_BYTES));
  const auto rest = TRY(call.args.opt_path("path"));
  const auto folder = TRY(named_folder(call.core, name));
  // An unknown name has already failed in the TRY above; this catches a known folder that the
  // system leaves unset.
  if (!folder || folder->empty())
    return std::unexpected(fmt::format("folder {} is not set on this system", shown(name)));
  return value(rest ? (fs::path(*folder) / *rest).string() : *folder);
}

constexpr Operation OPERATIONS[] = {
    {"path|basename", basename}, {"path|dirname", dirname},
    {"path|extname", extname},   {"path|is_absolute", is_absolute},
    {"path|join", join},         {"path|normalize", normalize},
    {"path|resolve", resolve},   {"path|resolve_directory", resolve_directory},
};

}  // namespace
}  // namespace path_ops

// Makes the lookup usable outside the unnamed namespace. Callers must tell three results apart: an
// error for an unknown name, nullopt for a folder that is not set, and otherwise its path.
std::expected<std::optional<std::string>, std::string> named_folder_of(const Core& core,
                                                                       const std::string& name) {
  return path_ops::named_folder(core, name);
}

std::span<const Operation> path_operations() {
  return path_ops::OPERATIONS;
}

}  // namespace shell::detail
