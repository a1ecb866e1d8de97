#include "update/install/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "update/install/install_folder.hpp"
#include "update/install/old_tree.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// The hidden folder beside an install folder that a new tree is copied into, and that holds the
// old tree once swapped out: ".<name>.update-" and six characters of mkdtemp.
std::string staged_prefix(const std::string& install_name) {
  return fmt::format(".{}.update-", install_name);
}

// The copier's work folder beside it (the image and what it unpacked), all of it the install's.
std::string work_prefix(const std::string& install_name) {
  return fmt::format(".{}.work-", install_name);
}

// What killed installs left beside the install folder `name`: their work folders are removed,
// their trees emptied of the program's own entries; the note on what those kept.
std::optional<std::string> clear_leftovers_at(int parent, const std::string& name, std::string_view shown) {
  auto entries = folder_tree::names_at(parent);
  if (!entries) return std::nullopt;
  std::optional<std::string> kept;
  for (const auto& entry : *entries) {
    const bool work = temp_folders::is_named(entry, work_prefix(name));
    if (!work && !temp_folders::is_named(entry, staged_prefix(name))) continue;
    struct stat st {};
    if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    if (work)
      (void)folder_tree::remove_at(parent, entry);
    else
      kept = join_notes(std::move(kept), empty_old_tree_at(parent, name, entry, shown));
  }
  return kept;
}

std::string lock_file_name(const std::string& install_name) {
  return fmt::format(".{}.update.lock", install_name);
}

}  // namespace

bool can_write_into(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::expected<InstallLock, std::string> lock_install_folder_at(int parent, const std::string& name,
                                                               std::string_view shown) {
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
  InstallLock lock(parent, name, std::move(file));
  lock.leftovers_kept_ = clear_leftovers_at(parent, name, shown);
  return lock;
}

std::expected<std::string, std::string> make_staged_folder_at(const InstallLock& lock) {
  return temp_folders::make_folder_at(lock.parent(), staged_prefix(lock.name()));
}

std::expected<temp_folders::LockedFolder, std::string> make_work_folder_at(const InstallLock& lock) {
  return temp_folders::LockedFolder::create_at(lock.parent(), work_prefix(lock.name()));
}

std::expected<ParentFolder, std::string> open_install_parent(const fs::path& install_folder) {
  if (!install_folder.has_filename() || !install_folder.has_parent_path())
    return std::unexpected(fmt::format("{} is not an install folder", shown_path(install_folder)));
  sys::UniqueFd parent(::open(install_folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return std::unexpected(
        fmt::format("Failed to open {}: {}", shown_path(install_folder.parent_path()), sys::errno_message()));
  return ParentFolder{std::move(parent), install_folder.filename().string()};
}

std::optional<std::string> remove_install_folder_leftovers(const fs::path& install_folder) {
  // Taking the lock clears them; a running install holds it and keeps its folders.
  if (!can_write_into(install_folder.parent_path())) return std::nullopt;
  auto parent = open_install_parent(install_folder);
  if (!parent) return std::nullopt;
  auto lock = lock_install_folder_at(parent->fd.get(), parent->name, shown_path(install_folder));
  return lock ? lock->leftovers_kept() : std::nullopt;
}

}  // namespace update
