#include "update/install/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "update/install/install_folder.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

std::expected<ParentFolder, std::string> open_install_parent(const fs::path& install_folder) {
  if (!install_folder.has_filename() || !install_folder.has_parent_path())
    return std::unexpected(fmt::format("{} is not an install folder", shown_path(install_folder)));
  sys::UniqueFd parent(::open(install_folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return std::unexpected(
        fmt::format("Failed to open {}: {}", shown_path(install_folder.parent_path()), sys::errno_message()));
  return ParentFolder{std::move(parent), install_folder.filename().string()};
}

void remove_install_folder_leftovers(const fs::path& install_folder) {
  // Taking the lock removes them; a running install holds it and keeps its folders.
  if (!can_write_into(install_folder.parent_path())) return;
  if (auto parent = open_install_parent(install_folder))
    (void)lock_install_folder_at(parent->fd.get(), parent->name);
}

}  // namespace update
