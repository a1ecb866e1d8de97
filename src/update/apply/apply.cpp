/*
 * Replaces an install folder by the tree of a signed image, in an order that matters. The target
 * is opened and checked first, then a private work folder is made, the image is copied and
 * verified there, unpacked, compared by version and only then put in place. A step that fails
 * returns its reason before the replacement is reached, and WorkFolder's destructor clears the
 * temporary files. The parent descriptor from the first step is also the one the replacement uses,
 * so the path is not looked up a second time.
 */
#include "update/apply/apply.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "shell/try.hpp"
#include "shell/unique_fd.hpp"
#include "update/check.hpp"
#include "update/command_capture.hpp"
#include "update/install_tree.hpp"
#include "update/signature.hpp"
#include "update/tree_copy.hpp"

namespace update::apply {
namespace fs = std::filesystem;

namespace {

// create names folders with this prefix and remove_stale finds them by it, so both must agree.
constexpr const char* WORK_PREFIX = "tovrane-apply-update.";

// Must be called before anything else can change errno.
std::string system_error() {
  return std::strerror(errno);
}

// Mode 0755 passes; 0775 fails on the group's write bit.
bool root_only(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The root-owned 0700 folder the image is copied, verified and unpacked in; removed whatever
// happens, and by the next copier when this one was killed.
class WorkFolder {
 public:
  static std::expected<WorkFolder, std::string> create() {
    // Nobody but root may rename or replace entries of the base: root's, and sticky when others
    // can write it.
    shell::UniqueFd base(::open(WORK_BASE, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!base || ::fstat(base.get(), &st) != 0)
      return std::unexpected(fmt::format("Failed to open {}: {}", WORK_BASE, system_error()));
    // A root-owned folder of mode 1777 passes through its sticky bit; 0777 is refused.
    if (st.st_uid != 0 || ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0))
      return std::unexpected(fmt::format("{} is not a safe place for the update's files", WORK_BASE));
    // Done before mkdtemp, so this run's own folder is not among the candidates.
    remove_stale(base.get());
    std::string pattern = fmt::format("{}/{}XXXXXX", WORK_BASE, WORK_PREFIX);
    // mkdtemp creates the folder with mode 0700 and writes the chosen name over the X's, so
    // pattern is the real path from here on.
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(fmt::format("Failed to create a work folder: {}", system_error()));
    // Held until the folder is removed: a copier that finds it locked knows it is in use.
    shell::UniqueFd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The kernel drops the lock when the process ends, even by SIGKILL; that is how remove_stale
    // tells an abandoned folder from one in use.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because the removal may overwrite errno.
      const std::string why = system_error();
      (void)remove_tree_at(base.get(), fs::path(pattern).filename().string());
      return std::unexpected(fmt::format("Failed to create a work folder: {}", why));
    }
    return WorkFolder(std::move(base), std::move(lock), fs::path(pattern));
  }
  // Leaves the source's path empty, which tells its destructor to remove nothing.
  WorkFolder(WorkFolder&& other) noexcept
      : base_(std::move(other.base_)), lock_(std::move(other.lock_)), path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Members are destroyed after this body, so the lock is still held during the removal.
  ~WorkFolder() {
    if (!path_.empty()) (void)remove_tree_at(base_.get(), path_.filename().string());
  }
  const fs::path& path() const { return path_; }

 private:
  WorkFolder(shell::UniqueFd base, shell::UniqueFd lock, fs::path path)
      : base_(std::move(base)), lock_(std::move(lock)), path_(std::move(path)) {}

  // Work folders of copiers that were killed: root's, with our prefix, and not locked.
  static void remove_stale(int base) {
    auto names = list_folder_at(base);
    if (!names) return;
    for (const auto& name : *names) {
      if (!name.starts_with(WORK_PREFIX)) continue;
      shell::UniqueFd dir(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      // Where others can write the base, they can also create a name with this prefix; only
      // folders owned by root are taken. A symlink already failed to open through O_NOFOLLOW.
      if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0) continue;
      if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) (void)remove_tree_at(base, name);
    }
  }

  shell::UniqueFd base_;
  shell::UniqueFd lock_;
  fs::path path_;
};

// The install folder as an open parent and an entry name in it, the form that
// replace_install_folder_at takes.
struct InstallFolder {
  shell::UniqueFd parent;
  std::string name;
};

// The install folder's parent, opened once, after the checks of the header.
std::expected<InstallFolder, std::string> open_install_folder(const fs::path& folder) {
  const std::string text = folder.string();
  // "/opt/../app" differs from its normal form, "/opt/app/" has no file name, and "/" is its own
  // parent: all are refused.
  if (!folder.is_absolute() || folder != folder.lexically_normal() || !folder.has_filename() ||
      folder.parent_path() == folder)
    return std::unexpected(fmt::format("The install folder must be a plain absolute path: {}", text));
  const fs::path parent_path = folder.parent_path();
  InstallFolder out{
      shell::UniqueFd(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      folder.filename().string()};
  struct stat parent {};
  if (!out.parent || ::fstat(out.parent.get(), &parent) != 0)
    return std::unexpected(fmt::format("Failed to open {}: {}", parent_path.string(), system_error()));
  if (!root_only(parent))
    return std::unexpected(fmt::format(
        "The folder {} that holds the install folder must belong to root and be writable by root only",
        parent_path.string()));
  shell::UniqueFd installed(
      ::openat(out.parent.get(), out.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!installed || ::fstat(installed.get(), &st) != 0)
    return std::unexpected(fmt::format("Failed to open the install folder {}: {}", text, system_error()));
  if (st.st_uid != 0) return std::unexpected(fmt::format("The install folder {} must belong to root", text));

  // Only the install this copier is part of: <P>/bin/tovrane-apply-update.
  std::error_code ec;
  // "/opt/app/bin/tovrane-apply-update" gives "/opt/app" after two steps up.
  const fs::path own = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  struct stat mine {};
  // Device and inode are compared instead of text, so another spelling of the same folder still
  // matches.
  if (ec || ::stat(own.c_str(), &mine) != 0 || mine.st_dev != st.st_dev || mine.st_ino != st.st_ino)
    return std::unexpected(
        fmt::format("The install folder {} is not the one this copier belongs to ({})", text, own.string()));
  return out;
}

}  // namespace

std::expected<void, std::string> apply_update(const fs::path& image, const fs::path& install_folder) {
  if (::geteuid() != 0) return std::unexpected(std::string("tovrane-apply-update must run as root"));
  ::umask(022);
  // Comes before the work folder, so a refused target costs no copying.
  auto target = TRY(open_install_folder(install_folder));
  auto work = TRY(WorkFolder::create());

  auto verified = copy_verified_installer(image, work.path());
  if (!verified) return std::unexpected(verified.error().text);
  // Lies inside the work folder, so it is removed along with it.
  const fs::path unpacked = work.path() / "image";
  // A result here means failure; an empty one lets the update go on.
  if (auto failed = run_command_capture(
          UNSQUASHFS, {"-no-progress", "-no-xattrs", "-d", unpacked.string(), verified->string()}))
    return std::unexpected(fmt::format("unsquashfs: {}", failed->text));
  auto tree = TRY(find_image_tree(unpacked));
  // A valid signature does not rule out an older release, hence the separate version check.
  TRY(check_tree_is_newer(tree, current_version()));
  return replace_install_folder_at(target.parent.get(), target.name, tree,
                                   TreeCopyRules{.links_stay_inside = true});
}

}  // namespace update::apply
