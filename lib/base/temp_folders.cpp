#include "base/temp_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "common/try.hpp"

namespace temp_folders {
namespace fs = std::filesystem;

namespace {

// mkdtemp's six characters.
constexpr std::size_t SUFFIX = 6;
// A new folder that a starting run takes for a leftover before its maker could lock it is
// given up for another name.
constexpr int ATTEMPTS = 8;

// Which folder a path named when it was made.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex OWN_MUTEX;
// This process's live folders. Never destroyed: an exit may remove them while statics go.
std::map<fs::path, Identity>& own_folders() {
  static auto* const folders = new std::map<fs::path, Identity>();
  return *folders;
}

// Opens the folder `name` in `parent` without following a link and locks it without waiting.
// Empty when it is no folder, cannot be opened or someone holds its lock.
sys::UniqueFd lock_folder(int parent, const char* name) {
  sys::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

// Whether the locked folder is still the one at `name`: it was neither removed nor replaced
// between the open and the lock.
bool still_named(int parent, const char* name, int fd) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
         ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Removes the folder `name` in `parent` only while it is still the one made there: one that went
// (the loading page's copy is removed once the server answers) and whose name another run took
// since is left alone.
void remove_if_same_at(int parent, const std::string& name, Identity made) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_dev == made.device && st.st_ino == made.inode)
    (void)folder_tree::remove_at(parent, name);
}

// The same for the folder at `path`.
void remove_if_same(const fs::path& path, Identity made) {
  sys::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) remove_if_same_at(parent.get(), path.filename().string(), made);
}

std::optional<Identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

}  // namespace

fs::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::error_code ec;
  if (tmpdir != nullptr && *tmpdir != '\0' && fs::is_directory(tmpdir, ec)) return tmpdir;
  return "/tmp";
}

bool is_named(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + SUFFIX || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::expected<std::string, std::string> make_folder_at(int parent, std::string_view prefix) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate(prefix);
    for (std::size_t i = 0; i < SUFFIX; ++i) candidate += ALPHABET[random() % ALPHABET.size()];
    if (::mkdirat(parent, candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(sys::errno_message());
  }
  return std::unexpected(std::string("no free name"));
}

std::expected<LockedFolder, std::string> LockedFolder::create_at(int parent, std::string_view prefix) {
  sys::UniqueFd kept(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!kept) return std::unexpected(sys::errno_message());
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    auto name = TRY(make_folder_at(kept.get(), prefix));
    sys::UniqueFd lock = lock_folder(kept.get(), name.c_str());
    if (!lock || !still_named(kept.get(), name.c_str(), lock.get())) continue;
    LockedFolder folder;
    folder.parent_ = std::move(kept);
    folder.name_ = std::move(name);
    folder.lock_ = std::move(lock);
    return folder;
  }
  return std::unexpected(std::string("every new folder was taken for a leftover before it could be locked"));
}

std::expected<LockedFolder, std::string> LockedFolder::create(std::string_view prefix) {
  const fs::path root = temp_root();
  sys::UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(sys::errno_message());
  auto folder = TRY(create_at(parent.get(), prefix));
  auto made = identity_of(folder.fd());
  if (!made) return std::unexpected(sys::errno_message());
  folder.path_ = root / folder.name_;
  std::lock_guard guard(OWN_MUTEX);
  own_folders()[folder.path_] = *made;
  return folder;
}

LockedFolder::LockedFolder(LockedFolder&& other) noexcept
    : parent_(std::move(other.parent_)),
      name_(std::exchange(other.name_, {})),
      path_(std::exchange(other.path_, {})),
      lock_(std::move(other.lock_)) {}

LockedFolder& LockedFolder::operator=(LockedFolder&& other) noexcept {
  if (this != &other) {
    remove();
    parent_ = std::move(other.parent_);
    name_ = std::exchange(other.name_, {});
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

LockedFolder::~LockedFolder() {
  remove();
}

void LockedFolder::remove() {
  if (name_.empty()) return;
  if (!path_.empty()) {
    std::lock_guard guard(OWN_MUTEX);
    own_folders().erase(path_);
  }
  // Removed through the descriptors held, while still locked, so no other run takes it
  // meanwhile; the name goes only while it still holds this folder (an exit's `remove_own` may
  // have removed it, and another run taken the name since).
  if (auto made = identity_of(lock_.get())) remove_if_same_at(parent_.get(), name_, *made);
  lock_.reset();
  parent_.reset();
  name_.clear();
  path_.clear();
}

std::size_t remove_leftovers(std::string_view prefix) {
  const fs::path root = temp_root();
  sys::UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return 0;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_named(name, prefix)) names.push_back(std::move(name));
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    // A live process holds its folder locked (this one's own included).
    sys::UniqueFd lock = lock_folder(parent.get(), name.c_str());
    if (!lock || !still_named(parent.get(), name.c_str(), lock.get())) continue;
    (void)folder_tree::remove_at(parent.get(), name);
    ++removed;
  }
  return removed;
}

void remove_own(std::string_view prefix) {
  std::lock_guard guard(OWN_MUTEX);
  for (const auto& [path, made] : own_folders())
    if (is_named(path.filename().string(), prefix)) remove_if_same(path, made);
}

}  // namespace temp_folders
