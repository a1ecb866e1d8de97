#include "instance_folder.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "base/errno_message.hpp"
#include "shell/internal/plugin_util.hpp"
#include "shell/plugins.hpp"
#include "common/gobject_ref.hpp"

namespace shell::plugins {

namespace {

// This user's runtime folder when it is not the system's (test builds only).
std::string user_runtime_dir_override;

bool absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// Whether `folder` is a folder of `uid` (not a link) that nobody else may enter or write; the
// reason when it is not.
std::expected<void, std::string> private_folder_of(const std::string& folder, uid_t uid) {
  // lstat: a link is refused, wherever it points.
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0)
    return std::unexpected(fmt::format("cannot be inspected ({})", sys::errno_message()));
  if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("is a symbolic link"));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("is not a folder"));
  if (info.st_uid != uid)
    return std::unexpected(fmt::format("belongs to another user (uid {})", info.st_uid));
  if ((info.st_mode & 077) != 0)
    return std::unexpected(fmt::format("may be used by other users (mode {:o})", info.st_mode & 07777));
  return {};
}

// The home folder with links, "." and ".." and trailing slashes resolved, so that every spelling
// of one home names one instance; as given (less trailing slashes) when it cannot be resolved.
std::string canonical_home(std::string home) {
  char resolved[PATH_MAX];
  if (absolute(home) && realpath(home.c_str(), resolved) != nullptr) return resolved;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

}  // namespace

InstanceFolderPlaces instance_folder_places(const std::string& identifier) {
  InstanceFolderPlaces places;
  places.uid = geteuid();
  // The system makes it at login and removes it at the last logout.
  const std::string runtime =
      user_runtime_dir_override.empty() ? fmt::format("/run/user/{}", places.uid) : user_runtime_dir_override;
  if (private_folder_of(runtime, places.uid)) places.runtime_dir = runtime;
  places.shared_tmp = "/tmp";
  places.home = canonical_home(g_get_home_dir());
  places.identifier = identifier;
  return places;
}

std::string instance_socket_name(const std::string& home) {
  const sys::GChars hash(g_compute_checksum_for_string(G_CHECKSUM_SHA256, home.c_str(), -1));
  return fmt::format("single-instance-{}.sock", std::string(hash.get()).substr(0, 16));
}

namespace {

InstanceFolder home_candidate(const InstanceFolderPlaces& places) {
  return {fmt::format("{}/.cache/{}/instance", places.home, places.identifier), true};
}

// `folder` as a private folder of the user, made (0700) when missing and `create` is set.
std::expected<void, std::string> private_instance_folder(const InstanceFolder& folder,
                                                         const InstanceFolderPlaces& places, bool create) {
  if (create) {
    const int made = folder.make_parents ? g_mkdir_with_parents(folder.path.c_str(), 0700)
                                         : g_mkdir(folder.path.c_str(), 0700);
    if (made != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("cannot be created ({})", sys::errno_message()));
  }
  return private_folder_of(folder.path, places.uid);
}

}  // namespace

std::vector<InstanceFolder> instance_folder_candidates(const InstanceFolderPlaces& places) {
  std::vector<InstanceFolder> list;
  if (absolute(places.runtime_dir) && g_file_test(places.runtime_dir.c_str(), G_FILE_TEST_IS_DIR))
    list.push_back({fmt::format("{}/{}", places.runtime_dir, places.identifier), false});
  list.push_back({fmt::format("{}/{}-{}", places.shared_tmp, places.identifier, places.uid), false});
  if (absolute(places.home)) list.push_back(home_candidate(places));
  return list;
}

std::expected<void, std::string> usable_instance_folder(const InstanceFolder& folder,
                                                        const InstanceFolderPlaces& places, bool create) {
  const std::string socket_name = instance_socket_name(places.home);
  if (folder.path.size() + 1 + socket_name.size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(std::string("is too long a path for a socket"));
  return private_instance_folder(folder, places, create);
}

std::expected<std::string, std::string> instance_lock_file(const InstanceFolderPlaces& places) {
  if (!absolute(places.home)) return std::unexpected(std::string("has no home folder"));
  const InstanceFolder folder = home_candidate(places);
  if (auto usable = private_instance_folder(folder, places, true); !usable)
    return std::unexpected(fmt::format("{} {}", quoted(folder.path), usable.error()));
  return folder.path + "/instance.lock";
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_user_runtime_dir(std::string folder) {
  user_runtime_dir_override = std::move(folder);
}
}  // namespace testing
#endif

}  // namespace shell::plugins
