// Where the single-instance socket lives: the first folder of a fixed list of candidates that
// is, or can be made, a private folder of this user. A candidate that another user made, a
// link, or a folder that others may write into is skipped (it could hold a socket that is not
// ours), never a reason to fail; because the list and its order depend only on the places
// below, every launch of the same user with the same home folder picks the same folder.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>

namespace shell::plugins {

struct InstanceFolderPlaces {
  std::string runtime_dir;  // the session's runtime folder ($XDG_RUNTIME_DIR); "" when unset
  std::string shared_tmp;   // the temporary folder every user shares ("/tmp")
  std::string home;         // the home folder
  std::string identifier;   // the application identifier that names the folder
  uid_t uid = 0;            // the user the folder must belong to
};

// The places of this process: $XDG_RUNTIME_DIR, "/tmp", $HOME (else the password entry's),
// the real user id.
InstanceFolderPlaces instance_folder_places(const std::string& identifier);

// The name of the socket inside the folder, keyed by the home folder so that separate homes
// of one user do not meet.
std::string instance_socket_name(const std::string& home);

// The candidates, in order: "<runtime>/<identifier>" (only with a runtime folder),
// "<shared tmp>/<identifier>-<uid>", "<home>/.cache/<identifier>/instance".
// The first candidate that is a private folder of `uid` (made 0700 when missing) and whose
// socket path fits a unix socket address. `skipped` receives one line per candidate that was
// there but could not be trusted or used; the error lists every candidate's reason.
std::expected<std::string, std::string> choose_instance_folder(const InstanceFolderPlaces& places,
                                                               std::vector<std::string>* skipped = nullptr);

}  // namespace shell::plugins
