// Private work folders that live no longer than the process that made them, in the system
// temporary folder or in a folder the caller holds open. Each is named <prefix> followed by six
// random characters, made 0700, and held locked (flock) by its maker for as long as it exists: a
// later start tells a folder that a killed run left behind (nobody holds its lock) from one that
// a live process uses, whatever process id either has. `remove_leftovers` removes the former,
// this user's only. A folder goes with everything in it, read-only folders included, and no link
// in it is followed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace temp_folders {

// The system temporary folder: TMPDIR when it names a folder, else /tmp.
std::filesystem::path temp_root();

class LockedFolder {
 public:
  // Makes a new folder <temp root>/<prefix>XXXXXX and locks it. Error: the system error text.
  static std::expected<LockedFolder, std::string> create(std::string_view prefix);
  // Makes a new folder <prefix>XXXXXX in the folder `parent` (a descriptor; the folder keeps a
  // copy of it, and its removal goes through that, whatever happens to paths) and locks it.
  // It has no path, and `remove_own` does not know it. Error: the system error text.
  static std::expected<LockedFolder, std::string> create_at(int parent, std::string_view prefix);

  LockedFolder() = default;
  LockedFolder(LockedFolder&& other) noexcept;
  LockedFolder& operator=(LockedFolder&& other) noexcept;
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  // Removes the folder with everything in it.
  ~LockedFolder();

  // The folder's path (empty for one made by `create_at`).
  const std::filesystem::path& path() const { return path_; }
  // The folder itself, open (and holding its lock): what is made inside it through this
  // descriptor stays inside it, whatever happens to the path.
  int fd() const { return lock_.get(); }
  bool empty() const { return name_.empty(); }
  // Removes the folder with everything in it now; later calls do nothing. Never fails.
  void remove();

 private:
  sys::UniqueFd parent_;
  std::string name_;
  std::filesystem::path path_;
  sys::UniqueFd lock_;
};

// Creates a new private (0700) folder <prefix>XXXXXX (six random letters and digits, as mkdtemp
// makes them) in the folder `parent`; its name. Error: the system error text.
std::expected<std::string, std::string> make_folder_at(int parent, std::string_view prefix);

// Whether `name` is <prefix> followed by six letters or digits.
bool is_named(std::string_view name, std::string_view prefix);

// Removes every folder named <prefix>XXXXXX in the temporary folder that belongs to this user
// and that no live process holds locked; links, files and other users' folders are left alone.
// The number removed. Never fails.
std::size_t remove_leftovers(std::string_view prefix);

// Removes this process's own folders named <prefix>XXXXXX now, for an exit that will not run
// their owners' destructors (a thread still working in one is never unwound). Never fails.
void remove_own(std::string_view prefix);

}  // namespace temp_folders
