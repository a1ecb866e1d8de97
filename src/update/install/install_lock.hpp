// Installs into one folder take turns: the lock beside an install folder, the hidden folders an
// install makes beside it (".<name>.update-XXXXXX" for trees, ".<name>.work-XXXXXX" for the
// copier's work), and what becomes of those that killed installs left behind.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/temp_folders.hpp"
#include "common/unique_fd.hpp"

namespace update {

// The lock file in the folder that holds the install folder: ".<name>.update.lock", opened
// without following a link, a regular file of this process's user, readable and writable by that
// user only, so nobody else can hold it (a lock on the folder itself could be taken by anyone
// who can open it). Held until destroyed.
class InstallLock {
 public:
  int parent() const { return parent_; }
  const std::string& name() const { return name_; }
  // The note naming what the trees of killed installs held besides the program, kept beside the
  // install folder when the lock was taken; none when they held nothing else.
  const std::optional<std::string>& leftovers_kept() const { return leftovers_kept_; }

 private:
  friend std::expected<InstallLock, std::string> lock_install_folder_at(int parent, const std::string& name,
                                                                        std::string_view shown);
  InstallLock(int parent, std::string name, sys::UniqueFd file)
      : parent_(parent), name_(std::move(name)), file_(std::move(file)) {}
  int parent_;
  std::string name_;
  sys::UniqueFd file_;
  std::optional<std::string> leftovers_kept_;
};

// Takes the lock of the install folder `name` in the folder `parent` (a descriptor the caller
// keeps open; `shown`: the install folder as the user sees it) without waiting, then clears what
// killed installs of this process's user left beside it. Their work folders go whole. Their
// trees (unfinished copies, and old trees swapped out but not yet emptied) may hold what was
// written into the install folder besides the program: each is emptied as a swapped-out tree is
// (old_tree.hpp), and what it kept is named in `leftovers_kept`. Error: "Another update is being
// installed beside {name}: ..." or why the lock file cannot be used.
std::expected<InstallLock, std::string> lock_install_folder_at(int parent, const std::string& name,
                                                               std::string_view shown);

// Creates a new private (0700) folder ".<name>.update-XXXXXX" beside the install folder; its
// name. Such folders are removed by the next holder of the lock when they are left behind.
std::expected<std::string, std::string> make_staged_folder_at(const InstallLock& lock);

// A private (0700) work folder ".<name>.work-XXXXXX" beside the install folder, held locked and
// removed with everything in it when destroyed (or by the next holder of the lock, when left
// behind).
std::expected<temp_folders::LockedFolder, std::string> make_work_folder_at(const InstallLock& lock);

// The folder that holds an install folder, open, and the install folder's name in it.
struct ParentFolder {
  sys::UniqueFd fd;
  std::string name;
};
// Error: "{folder} is not an install folder" or why its parent cannot be opened.
std::expected<ParentFolder, std::string> open_install_parent(const std::filesystem::path& install_folder);

// Whether this process may create entries in `folder` (the plain copy can work).
bool can_write_into(const std::filesystem::path& folder);

// Clears what killed installs of this user left beside `install_folder` as the lock does, unless
// an install is running there now; the note on what was kept, if anything. Never fails.
std::optional<std::string> remove_install_folder_leftovers(const std::filesystem::path& install_folder);

}  // namespace update
