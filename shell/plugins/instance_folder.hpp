// Where the single-instance socket and locks live. The places follow from who the user is (the
// uid's runtime folder, the shared temporary folder keyed by uid, the canonical home folder),
// never from the session's variables, so that every launch of one user finds the instance of
// that user whatever its environment says. A candidate that another user made, a link, or a
// folder that others may write into is skipped (it could hold a socket that is not ours). The
// instance lock, which marks the running instance wherever it listens, lies in the home
// folder's cache: no logout and no clean-up of the shared temporary folder removes it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>

namespace shell::plugins {

struct InstanceFolderPlaces {
  std::string runtime_dir;  // this user's runtime folder; "" when there is none that is the user's own
  std::string shared_tmp;   // the temporary folder every user shares ("/tmp")
  std::string home;         // the home folder, canonical
  std::string identifier;   // the application identifier that names the folder
  uid_t uid = 0;            // the user the folder must belong to
};

// The places of this process: "/run/user/<uid>" when it is a private folder of the user, "/tmp",
// the home folder ($HOME, else the password entry's) with links and trailing slashes resolved,
// the effective user id.
InstanceFolderPlaces instance_folder_places(const std::string& identifier);

// The name of the socket inside the folder, keyed by the canonical home folder so that separate
// homes of one user do not meet.
std::string instance_socket_name(const std::string& home);

struct InstanceFolder {
  std::string path;
  bool make_parents;  // only inside the home folder; the runtime and temporary folders are not ours to create
};

// The candidates, in order: "<runtime>/<identifier>" (only with a runtime folder),
// "<shared tmp>/<identifier>-<uid>", "<home>/.cache/<identifier>/instance".
std::vector<InstanceFolder> instance_folder_candidates(const InstanceFolderPlaces& places);

// Whether `folder` can hold the instance's socket: a private folder of `uid` (made 0700 when
// missing and `create` is set) whose socket path fits a unix socket address. The reason otherwise.
std::expected<void, std::string> usable_instance_folder(const InstanceFolder& folder,
                                                        const InstanceFolderPlaces& places, bool create);

// The instance lock's file, "<home>/.cache/<identifier>/instance/instance.lock", with its folder
// made private (0700) as the home candidate's is. The reason when that folder cannot be had.
std::expected<std::string, std::string> instance_lock_file(const InstanceFolderPlaces& places);

}  // namespace shell::plugins
