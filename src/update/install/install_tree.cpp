#include "base/errno_message.hpp"
#include "update/install/install_tree.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/folder_tree.hpp"
#include "base/logging.hpp"
#include "base/private_files.hpp"
#include "base/temp_folders.hpp"
#include "base/text.hpp"
#include "common/try.hpp"
#include "common/own_executable.hpp"
#include "common/unique_fd.hpp"
#include "update/install/tree_copy.hpp"
#include "update/semver.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

constexpr const char* EXECUTABLE_NAME = "tovrane";
constexpr const char* RESOURCE_FOLDER = "share/com.tovrane.app";
constexpr const char* RESOURCE_LEAF = "com.tovrane.app";
// A version record is one short line.
constexpr std::size_t VERSION_RECORD_LIMIT = 256;

std::mutex RECORDED_LOCK;
std::optional<fs::path> RECORDED;

bool is_kind(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type && !ec;
}

// The hidden folder beside an install folder that a new tree is copied into:
// ".<name>.update-" and six characters of mkdtemp.
std::string staged_prefix(const std::string& install_name) {
  return fmt::format(".{}.update-", install_name);
}

// Hidden copies of ours that killed installs left beside the install folder `name`.
void remove_stale_staged_copies_at(int parent, const std::string& name) {
  auto entries = folder_tree::names_at(parent);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!temp_folders::is_named(entry, staged_prefix(name))) continue;
    struct stat st {};
    if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
      (void)folder_tree::remove_at(parent, entry);
  }
}

std::string lock_file_name(const std::string& install_name) {
  return fmt::format(".{}.update.lock", install_name);
}

// The install-folder shape under the folder `dir`, looked at without following any link.
bool is_install_folder_at(int dir) {
  auto bin = folder_tree::open_at(dir, "bin");
  auto share = folder_tree::open_at(dir, "share");
  if (!bin || !share) return false;
  struct stat st {};
  if (::fstatat(bin->get(), EXECUTABLE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  return folder_tree::open_at(share->get(), RESOURCE_LEAF).has_value();
}

// Where an entry lies in the layout of an install folder.
enum class Place {
  own,     // one of the program's own entries, or inside one
  on_way,  // a folder that leads to some of them (bin, share/icons/hicolor, ...)
  other,   // not the program's: another program's file
};

Place place_of(std::string_view relative) {
  for (std::string_view own : OWN_INSTALL_ENTRIES) {
    if (own.starts_with(relative) && own.size() > relative.size() && own[relative.size()] == '/')
      return Place::on_way;
    if (relative.starts_with(own) && (relative.size() == own.size() || relative[own.size()] == '/'))
      return Place::own;
  }
  return Place::other;
}

// Group or other write bits.
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

std::string refusal(std::string_view shown, std::string_view why) {
  return fmt::format("{} {}; an update replaces the whole folder, so install this update by hand", shown,
                     why);
}

struct LayoutWalk {
  std::string_view shown;
  std::uint64_t mount;
  std::optional<uid_t> owner;
  // The tree inside an update image: its refusal is the image's fault, not the install folder's.
  bool image = false;

  std::string refuse(std::string_view why) const {
    return image ? fmt::format("{} {}", shown, why) : refusal(shown, why);
  }
};

// Checks what the folder `dir` (at `relative` inside the install folder; empty: the install
// folder itself) holds.
std::expected<void, std::string> check_layout_at(int dir, const std::string& relative, bool own, int depth,
                                                 const LayoutWalk& walk) {
  if (depth > folder_tree::REMOVAL_DEPTH_LIMIT)
    return std::unexpected(walk.refuse(fmt::format("holds folders nested too deep ({})", relative)));
  auto names = folder_tree::names_at(dir);
  if (!names)
    return std::unexpected(fmt::format("Failed to read {}{}{}: {}", walk.shown, relative.empty() ? "" : "/",
                                       logging::escaped(relative), names.error()));
  for (const auto& name : *names) {
    const std::string path = relative.empty() ? name : fmt::format("{}/{}", relative, name);
    const std::string shown_entry = logging::escaped(path);
    auto entry = folder_tree::look_at(dir, name);
    if (!entry) {
      if (entry.error() == ENOENT) continue;
      return std::unexpected(fmt::format("Failed to read {}/{}: {}", walk.shown, shown_entry,
                                         sys::errno_message(entry.error())));
    }
    if (entry->mount != walk.mount || entry->mount_root)
      return std::unexpected(walk.refuse(fmt::format("holds a mount point ({})", shown_entry)));
    const Place place = own ? Place::own : place_of(path);
    const bool is_folder = S_ISDIR(entry->mode);
    if (place == Place::other || (place == Place::on_way && !is_folder))
      return std::unexpected(walk.refuse(fmt::format("holds other software ({})", shown_entry)));
    if (!is_folder) continue;
    if (walk.owner && entry->uid != *walk.owner)
      return std::unexpected(walk.refuse(fmt::format("holds {}, a folder of another user", shown_entry)));
    auto sub = folder_tree::open_at(dir, name);
    if (!sub)
      return std::unexpected(
          fmt::format("Failed to read {}/{}: {}", walk.shown, shown_entry, sys::errno_message(sub.error())));
    TRY(check_layout_at(sub->get(), path, place == Place::own, depth + 1, walk));
  }
  return {};
}

// Removes from the folder `dir` (at `relative` inside a swapped-out tree) the program's own
// entries with everything in them, and the folders on their way once they are left empty. Anything
// else is kept and its path added to `kept`, as is an own entry that could not be removed whole.
void remove_own_entries_at(int dir, const std::string& relative, std::vector<std::string>& kept) {
  auto names = folder_tree::names_at(dir);
  if (!names) {
    kept.push_back(relative);
    return;
  }
  for (const auto& name : *names) {
    const std::string path = relative.empty() ? name : fmt::format("{}/{}", relative, name);
    auto entry = folder_tree::look_at(dir, name);
    if (!entry) continue;
    const Place place = place_of(path);
    if (place == Place::own) {
      if (!folder_tree::remove_at(dir, name)) kept.push_back(path);
    } else if (place == Place::on_way && S_ISDIR(entry->mode) && !entry->mount_root) {
      auto sub = folder_tree::open_at(dir, name);
      if (!sub) {
        kept.push_back(path);
        continue;
      }
      remove_own_entries_at(sub->get(), path, kept);
      // Left holding something kept: it stays, named by what it holds.
      (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      kept.push_back(path);
    }
  }
}

// Names shown for what a swapped-out tree kept; the rest are counted.
constexpr std::size_t KEPT_NAMES_SHOWN = 5;

// Removes the swapped-out tree at `staged` beside the install folder `name` in `parent`. What was
// added to the install folder after it was checked is not the program's to delete: the tree is
// emptied of the program's own entries only, and when something else is left, the folder is
// renamed "<name>.kept-XXXXXX" (the staged folder's own six characters) and named in the note.
std::optional<std::string> remove_swapped_out_tree_at(int parent, const std::string& name,
                                                      const std::string& staged, std::string_view shown) {
  auto old_tree = folder_tree::open_at(parent, staged);
  if (!old_tree) return std::nullopt;
  std::vector<std::string> kept;
  remove_own_entries_at(old_tree->get(), "", kept);
  old_tree->reset();
  if (::unlinkat(parent, staged.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
  std::string kept_name = fmt::format("{}.kept-{}", name, staged.substr(staged.size() - 6));
  if (::renameat2(parent, staged.c_str(), parent, kept_name.c_str(), RENAME_NOREPLACE) != 0)
    kept_name = staged;
  std::string listed;
  for (std::size_t i = 0; i < kept.size() && i < KEPT_NAMES_SHOWN; ++i)
    listed += fmt::format("{}{}", i == 0 ? "" : ", ", logging::escaped(kept[i]));
  if (kept.size() > KEPT_NAMES_SHOWN) listed += fmt::format(" and {} more", kept.size() - KEPT_NAMES_SHOWN);
  const std::string_view shown_parent = shown.substr(0, shown.rfind('/') + 1);
  return fmt::format("{} held what is not the program's; kept in {}{}: {}", shown, shown_parent,
                     logging::escaped(kept_name), listed);
}

#ifdef TOVRANE_TEST_BUILD
std::function<void(int)> BEFORE_EXCHANGE;
#endif

}  // namespace

std::expected<void, std::string> check_own_install_folder_at(int tree, std::string_view shown,
                                                             std::optional<uid_t> owner) {
  auto top = folder_tree::look_at(tree, "");
  if (!top)
    return std::unexpected(fmt::format("Failed to read {}: {}", shown, sys::errno_message(top.error())));
  if (top->mount_root) return std::unexpected(refusal(shown, "is a mount point"));
  if (owner && top->uid != *owner) return std::unexpected(refusal(shown, "belongs to another user"));
  // Whoever may write the folder or its bin/ may replace the program, or the copier that root
  // runs.
  auto writable = [&](std::string_view folder, mode_t mode) {
    return fmt::format(
        "{}{} may be written by other users than its owner (mode {:04o}); make it writable by its owner only, or install this update by hand",
        shown, folder, mode & 07777);
  };
  if ((top->mode & OTHERS_WRITE) != 0) return std::unexpected(writable("", top->mode));
  if (auto bin = folder_tree::look_at(tree, "bin");
      bin && S_ISDIR(bin->mode) && (bin->mode & OTHERS_WRITE) != 0)
    return std::unexpected(writable("/bin", bin->mode));
  return check_layout_at(tree, "", false, 0, LayoutWalk{shown, top->mount, owner});
}

std::expected<void, std::string> check_own_install_folder(const fs::path& install_folder,
                                                          std::optional<uid_t> owner) {
  sys::UniqueFd tree(::open(install_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree)
    return std::unexpected(
        fmt::format("Failed to open {}: {}", shown_path(install_folder), sys::errno_message()));
  return check_own_install_folder_at(tree.get(), shown_path(install_folder), owner);
}

std::expected<void, std::string> check_image_layout_at(int tree) {
  auto top = folder_tree::look_at(tree, "");
  if (!top)
    return std::unexpected(fmt::format("Failed to read the update: {}", sys::errno_message(top.error())));
  return check_layout_at(tree, "", false, 0, LayoutWalk{"The update", top->mount, std::nullopt, true});
}

std::string shown_path(const fs::path& path) {
  return logging::escaped(path.native());
}

void record_running_executable() {
  (void)sys::own_executable();
}

std::expected<fs::path, std::string> running_executable() {
  {
    std::lock_guard lock(RECORDED_LOCK);
    if (RECORDED) return *RECORDED;
  }
  return sys::own_executable();
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_running_executable(const fs::path& executable) {
  std::lock_guard lock(RECORDED_LOCK);
  RECORDED = executable;
}

void set_before_exchange(std::function<void(int installed)> hook) {
  BEFORE_EXCHANGE = std::move(hook);
}
}  // namespace testing
#endif

bool is_install_folder(const fs::path& folder) {
  return is_kind(folder, fs::file_type::directory) &&
         is_kind(folder / "bin" / EXECUTABLE_NAME, fs::file_type::regular) &&
         is_kind(folder / RESOURCE_FOLDER, fs::file_type::directory);
}

std::expected<fs::path, std::string> locate_install_folder(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  if (bin.empty() || bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin)
    return std::unexpected(
        fmt::format("Cannot locate app bundle path: {} is not in the bin folder of an install folder",
                    shown_path(executable)));
  const fs::path folder = bin.parent_path();
  if (!is_install_folder(folder))
    return std::unexpected(
        fmt::format("Cannot locate app bundle path: {} is not an install folder (bin/tovrane and {})",
                    shown_path(folder), RESOURCE_FOLDER));
  return folder;
}

std::expected<sys::UniqueFd, std::string> open_image_tree_at(int unpacked) {
  auto names = folder_tree::names_at(unpacked);
  if (!names) return std::unexpected(fmt::format("Failed to read unpacked image: {}", names.error()));
  for (const auto& name : *names) {
    auto tree = folder_tree::open_at(unpacked, name);
    if (tree && is_install_folder_at(tree->get())) return std::move(*tree);
  }
  return std::unexpected(std::string("No install folder found in image"));
}

std::expected<std::string, std::string> read_version_record_at(int tree) {
  auto share = folder_tree::open_at(tree, "share");
  if (!share) return std::unexpected(sys::errno_message(share.error()));
  auto resources = folder_tree::open_at(share->get(), RESOURCE_LEAF);
  if (!resources) return std::unexpected(sys::errno_message(resources.error()));
  sys::UniqueFd file(::openat(resources->get(), fs::path(VERSION_RECORD).filename().c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return std::unexpected(sys::errno_message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto record = private_files::read_regular_file(file.get(), st, VERSION_RECORD_LIMIT);
  if (!record) return std::unexpected(record.error().message);
  return std::string(text::trim(*record));
}

std::expected<void, std::string> check_tree_is_newer(int tree, std::string_view running,
                                                     const std::optional<std::string>& installed) {
  auto record = read_version_record_at(tree);
  if (!record) return std::unexpected(fmt::format("The update has no version record: {}", record.error()));
  const std::string& text = *record;
  auto version = parse_semver(text);
  if (!version)
    return std::unexpected(fmt::format("The update's version record is not a version: {}",
                                       text::lossy_utf8(std::string_view(text).substr(0, 64))));
  auto current = parse_semver(running);
  if (!current) return std::unexpected(fmt::format("The running version {} is not a version", running));
  if (compare_versions(*version, *current) <= 0)
    return std::unexpected(fmt::format("Version {} is not newer than the running version {}", text, running));
  // The tree being replaced may be newer than the program that runs (installed meanwhile, or
  // by another user): installing the same release again, or an older one, gains nothing.
  if (installed) {
    auto in_place = parse_semver(*installed);
    if (in_place && compare_versions(*version, *in_place) <= 0)
      return std::unexpected(
          fmt::format("Version {} is not newer than the installed version {}", text, *installed));
  }
  return {};
}

bool can_write_into(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::expected<InstallLock, std::string> lock_install_folder_at(int parent, const std::string& name) {
  const std::string file_name = lock_file_name(name);
  sys::UniqueFd file(
      ::openat(parent, file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(fmt::format("Failed to open {}: {}", file_name, sys::errno_message()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(fmt::format("Failed to open {}: {}", file_name, sys::errno_message()));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        fmt::format("{} must be a file of this user that nobody else can read or write", file_name));
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(
        fmt::format("Another update is being installed beside {}: {}", name, sys::errno_message()));
  remove_stale_staged_copies_at(parent, name);
  return InstallLock(parent, name, std::move(file));
}

std::expected<std::string, std::string> make_staged_folder_at(const InstallLock& lock) {
  return temp_folders::make_folder_at(lock.parent(), staged_prefix(lock.name()));
}

std::expected<temp_folders::LockedFolder, std::string> make_work_folder_at(const InstallLock& lock) {
  return temp_folders::LockedFolder::create_at(lock.parent(), staged_prefix(lock.name()));
}

std::expected<std::optional<std::string>, std::string> replace_install_folder_at(const InstallLock& lock,
                                                                                 int new_tree,
                                                                                 const TreeCopyRules& rules,
                                                                                 std::string_view shown) {
  const int parent = lock.parent();
  const std::string& name = lock.name();
  auto installed = folder_tree::open_at(parent, name);
  if (!installed || !is_install_folder_at(installed->get()))
    return std::unexpected(fmt::format("{} is not an install folder", shown));
  // Checked again under the lock, on the very folder that is exchanged.
  TRY(check_own_install_folder_at(installed->get(), shown, ::geteuid()));
  struct stat old_mode {};
  if (::fstat(installed->get(), &old_mode) != 0)
    return std::unexpected(fmt::format("Failed to read {}: {}", name, sys::errno_message()));
  if (!is_install_folder_at(new_tree))
    return std::unexpected(std::string("The new tree is not an install folder"));

  auto staged_name = make_staged_folder_at(lock);
  if (!staged_name)
    return std::unexpected(fmt::format("Failed to create a folder beside {}: {}", name, staged_name.error()));
  auto fail = [&](std::string why) -> std::expected<std::optional<std::string>, std::string> {
    (void)folder_tree::remove_at(parent, *staged_name);
    return std::unexpected(std::move(why));
  };
  auto staged_folder = folder_tree::open_at(parent, *staged_name);
  if (!staged_folder)
    return fail(
        fmt::format("Failed to open {}: {}", *staged_name, sys::errno_message(staged_folder.error())));
  const sys::UniqueFd staged = std::move(*staged_folder);
  if (auto copied = copy_tree_at(new_tree, staged.get(), rules); !copied) return fail(copied.error());
  if (!is_install_folder_at(staged.get())) return fail(std::string("The copied tree is incomplete"));
  // The staged folder was made private; the installed one keeps the old folder's owner, group
  // and permissions (a group given access keeps it), never writable by others than its owner.
  if (::fchown(staged.get(), old_mode.st_uid, old_mode.st_gid) != 0)
    return fail(fmt::format("Failed to set the owner and group: {}", sys::errno_message()));
  if (::fchmod(staged.get(), old_mode.st_mode & 0755) != 0)
    return fail(fmt::format("Failed to set permissions: {}", sys::errno_message()));
  // Everything copied reaches the disk before the new tree becomes the installed one.
  if (::syncfs(staged.get()) != 0)
    return fail(fmt::format("Failed to flush the new version: {}", sys::errno_message()));
#ifdef TOVRANE_TEST_BUILD
  // A test plays something written into the install folder after its last check.
  if (BEFORE_EXCHANGE) BEFORE_EXCHANGE(installed->get());
#endif

  if (::renameat2(parent, staged_name->c_str(), parent, name.c_str(), RENAME_EXCHANGE) != 0)
    return fail(fmt::format("Failed to swap in the new version: {}", sys::errno_message()));
  ::fsync(parent);
  // The staged name now holds the old tree. The running program keeps its open files; what
  // cannot be removed is kept and named, and is not a failed install.
  return remove_swapped_out_tree_at(parent, name, *staged_name, shown);
}

namespace {

struct ParentFolder {
  sys::UniqueFd fd;
  std::string name;
};

std::expected<ParentFolder, std::string> open_parent(const fs::path& install_folder) {
  if (!install_folder.has_filename() || !install_folder.has_parent_path())
    return std::unexpected(fmt::format("{} is not an install folder", shown_path(install_folder)));
  sys::UniqueFd parent(::open(install_folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return std::unexpected(
        fmt::format("Failed to open {}: {}", shown_path(install_folder.parent_path()), sys::errno_message()));
  return ParentFolder{std::move(parent), install_folder.filename().string()};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> replace_install_folder(
    int new_tree, const fs::path& install_folder) {
  auto parent = TRY(open_parent(install_folder));
  auto lock = TRY(lock_install_folder_at(parent.fd.get(), parent.name));
  // The user's own install: links may point where the user likes, as they could anyway.
  return replace_install_folder_at(lock, new_tree, TreeCopyRules{.links_stay_inside = false},
                                   shown_path(install_folder));
}

void remove_install_folder_leftovers(const fs::path& install_folder) {
  // Taking the lock removes them; a running install holds it and keeps its folders.
  if (!can_write_into(install_folder.parent_path())) return;
  if (auto parent = open_parent(install_folder)) (void)lock_install_folder_at(parent->fd.get(), parent->name);
}

}  // namespace update
