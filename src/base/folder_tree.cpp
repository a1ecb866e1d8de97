/*
 * Removes an entry below an open folder descriptor, emptying a folder before unlinking it.
 * remove_at deals with the top entry and passes a folder's descriptor to remove_contents, which
 * lists it with names_at, opens each subfolder with open_at and calls itself one level down. The
 * first failure ends the walk and travels up as text, with whatever was already removed staying
 * removed.
 */
#include "base/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/dir_stream.hpp"
#include "shell/try.hpp"

namespace folder_tree {

namespace {

std::string system_text() {
  return std::strerror(errno);
}

// The top folder's contents count as depth 0. With a limit of 1, a subfolder is emptied at depth
// 1, but a folder inside that one reaches depth 2 and fails before anything in it is touched.
std::expected<void, std::string> remove_contents(int dir, int depth, int depth_limit) {
  if (depth > depth_limit) return std::unexpected(std::string("folders nested too deep"));
  // The full list is taken before the first unlink, so no directory stream is being read while its
  // entries disappear.
  auto names = TRY(names_at(dir));
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(system_text());
    }
    if (S_ISDIR(st.st_mode)) {
      shell::UniqueFd sub = open_at(dir, name);
      if (!sub) return std::unexpected(system_text());
      // A read-only folder's entries can only go once it is writable again.
      (void)::fchmod(sub.get(), S_IRWXU);
      TRY(remove_contents(sub.get(), depth + 1, depth_limit));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(system_text());
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(system_text());
    }
  }
  return {};
}

}  // namespace

shell::UniqueFd open_at(int parent, const std::string& name) {
  return shell::UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<std::vector<std::string>, std::string> names_at(int dir) {
  const dir_stream::UniqueDir stream = dir_stream::open_copy(dir);
  if (!stream) return std::unexpected(system_text());
  ::rewinddir(stream.get());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(system_text());
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<void, std::string> remove_at(int parent, const std::string& name, int depth_limit) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::expected<void, std::string>{} : std::unexpected(system_text());
  if (S_ISDIR(st.st_mode)) {
    shell::UniqueFd dir = open_at(parent, name);
    if (!dir) return std::unexpected(system_text());
    (void)::fchmod(dir.get(), S_IRWXU);
    TRY(remove_contents(dir.get(), 0, depth_limit));
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(system_text());
    return {};
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(system_text());
  return {};
}

}  // namespace folder_tree
