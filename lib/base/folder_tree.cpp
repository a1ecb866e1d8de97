/*
 * Lists, inspects and deletes directory entries relative to open descriptors. `remove_at` looks at
 * its entry, opens a folder without following links and hands the descriptor to `remove_contents`,
 * which lists the names, inspects each one and recurses, deleting a folder after its contents. The
 * mount found for the top entry travels down the recursion, so all levels compare against the same
 * one.
 */
#include "base/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/dir_stream.hpp"
#include "base/errno_message.hpp"
#include "common/try.hpp"

namespace folder_tree {

namespace {

std::string mount_point_text(const std::string& name) {
  return name + " is a mount point";
}

// Removes what the folder `dir` holds, all of it on the mount `mount`. A mount point met on the
// way is left with what it holds (and the folders above it); everything else still goes, and the
// first failure is reported.
std::expected<void, std::string> remove_contents(int dir, std::uint64_t mount, int depth, int depth_limit) {
  // The top folder has depth 0, so a limit of 64 lets folders at depths 0 to 64 be emptied. The
  // check precedes the listing: nothing inside a deeper folder is removed.
  if (depth > depth_limit) return std::unexpected(std::string("folders nested too deep"));
  auto names = TRY(names_at(dir));
  std::expected<void, std::string> result;
  // Keeps the first failure and drops later ones, while the loop goes on with the remaining names.
  const auto failed = [&](std::string why) {
    if (result) result = std::unexpected(std::move(why));
  };
  for (const auto& name : names) {
    auto entry = look_at(dir, name);
    if (!entry) {
      // An entry that vanished between the listing and this look counts as removed.
      if (entry.error() != ENOENT) failed(sys::errno_message(entry.error()));
      continue;
    }
    // Both tests are needed: where `mount` is only a device number, a bind mount of the same file
    // system compares equal, and only `mount_root` can reveal it.
    if (entry->mount != mount || entry->mount_root) {
      failed(mount_point_text(name));
      continue;
    }
    if (S_ISDIR(entry->mode)) {
      auto sub = open_at(dir, name);
      if (!sub) {
        failed(sys::errno_message(sub.error()));
        continue;
      }
      // A read-only folder's entries can only go once it is writable again.
      (void)::fchmod(sub->get(), S_IRWXU);
      if (auto removed = remove_contents(sub->get(), mount, depth + 1, depth_limit); !removed) {
        failed(std::move(removed.error()));
        continue;
      }
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failed(sys::errno_message());
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      failed(sys::errno_message());
    }
  }
  return result;
}

}  // namespace

std::expected<sys::UniqueFd, int> open_at(int parent, const std::string& name) {
  sys::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  return folder;
}

std::expected<std::vector<std::string>, std::string> names_at(int dir) {
  // The duplicate shares its read position with `dir`, hence the rewind below: without it, a
  // second listing of the same descriptor would start where the first one ended.
  const dir_stream::UniqueDir stream = dir_stream::open_copy(dir);
  if (!stream) return std::unexpected(sys::errno_message());
  ::rewinddir(stream.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // `readdir` returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call, whatever `emplace_back` did to it.
    errno = 0;
  }
  if (errno != 0) return std::unexpected(sys::errno_message());
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<Entry, int> look_at(int dir, const std::string& name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_MNT_ID, &st) != 0)
    return std::unexpected(errno);
  Entry entry;
  entry.mode = st.stx_mode;
  entry.uid = st.stx_uid;
  entry.mount =
      (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : ::makedev(st.stx_dev_major, st.stx_dev_minor);
  // The attribute counts only if the kernel reports it as supported; otherwise `mount_root` stays
  // false.
  entry.mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return entry;
}

std::expected<void, std::string> remove_at(int parent, const std::string& name, int depth_limit) {
  auto entry = look_at(parent, name);
  if (!entry) {
    if (entry.error() == ENOENT) return {};
    return std::unexpected(sys::errno_message(entry.error()));
  }
  if (entry->mount_root) return std::unexpected(mount_point_text(name));
  if (S_ISDIR(entry->mode)) {
    auto dir = open_at(parent, name);
    if (!dir) return std::unexpected(sys::errno_message(dir.error()));
    (void)::fchmod(dir->get(), S_IRWXU);
    TRY(remove_contents(dir->get(), entry->mount, 0, depth_limit));
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(sys::errno_message());
    return {};
  }
  // Links end up here too, even links to folders, since `look_at` does not follow them: the link
  // goes and its target stays.
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(sys::errno_message());
  return {};
}

}  // namespace folder_tree
