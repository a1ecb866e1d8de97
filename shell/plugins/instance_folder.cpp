#include "instance_folder.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "shell/internal/plugin_util.hpp"
#include "common/gobject_ref.hpp"

namespace shell::plugins {

namespace {

bool absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// Makes `folder` when it is missing (its parents too when asked) and checks that it is a
// folder of `uid` that nobody else may enter or write. The reason it cannot be used otherwise.
std::expected<void, std::string> make_private(const std::string& folder, uid_t uid, bool with_parents) {
  const int made = with_parents ? g_mkdir_with_parents(folder.c_str(), 0700) : g_mkdir(folder.c_str(), 0700);
  if (made != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot be created ({})", std::strerror(errno)));
  // lstat: a link is refused, wherever it points.
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0)
    return std::unexpected(fmt::format("cannot be inspected ({})", std::strerror(errno)));
  if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("is a symbolic link"));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("is not a folder"));
  if (info.st_uid != uid)
    return std::unexpected(fmt::format("belongs to another user (uid {})", info.st_uid));
  if ((info.st_mode & 077) != 0)
    return std::unexpected(fmt::format("may be used by other users (mode {:o})", info.st_mode & 07777));
  return {};
}

struct Candidate {
  std::string folder;
  bool make_parents;  // only inside the home folder; the runtime and temporary folders are not ours to create
};

std::vector<Candidate> candidates(const InstanceFolderPlaces& places) {
  std::vector<Candidate> list;
  if (absolute(places.runtime_dir) && g_file_test(places.runtime_dir.c_str(), G_FILE_TEST_IS_DIR))
    list.push_back({fmt::format("{}/{}", places.runtime_dir, places.identifier), false});
  list.push_back({fmt::format("{}/{}-{}", places.shared_tmp, places.identifier, places.uid), false});
  if (absolute(places.home))
    list.push_back({fmt::format("{}/.cache/{}/instance", places.home, places.identifier), true});
  return list;
}

}  // namespace

InstanceFolderPlaces instance_folder_places(const std::string& identifier) {
  InstanceFolderPlaces places;
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR")) places.runtime_dir = runtime;
  places.shared_tmp = "/tmp";
  places.home = g_get_home_dir();
  places.identifier = identifier;
  places.uid = geteuid();
  return places;
}

std::string instance_socket_name(const std::string& home) {
  const sys::GChars hash(g_compute_checksum_for_string(G_CHECKSUM_SHA256, home.c_str(), -1));
  return fmt::format("single-instance-{}.sock", std::string(hash.get()).substr(0, 16));
}

std::expected<std::string, std::string> choose_instance_folder(const InstanceFolderPlaces& places,
                                                               std::vector<std::string>* skipped) {
  const std::string socket_name = instance_socket_name(places.home);
  std::vector<std::string> reasons;
  for (const Candidate& candidate : candidates(places)) {
    std::string why;
    if (candidate.folder.size() + 1 + socket_name.size() >= sizeof(sockaddr_un{}.sun_path)) {
      why = "is too long a path for a socket";
    } else if (auto usable = make_private(candidate.folder, places.uid, candidate.make_parents); !usable) {
      why = usable.error();
    } else {
      return candidate.folder;
    }
    reasons.push_back(fmt::format("{} {}", quoted(candidate.folder), why));
    if (skipped) skipped->push_back(reasons.back());
  }
  std::string all;
  for (const auto& reason : reasons) all += (all.empty() ? "" : "; ") + reason;
  return std::unexpected(all);
}

}  // namespace shell::plugins
