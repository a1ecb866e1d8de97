/*
 * Finds the install folder of the running program, picks and checks the new tree in an unpacked
 * image, and swaps the two on disk. The executable path noted at start-up leads to the install
 * folder through its parent folders, and the same shape test (bin, executable, resource folder) is
 * applied to both trees. The swap locks the parent folder, clears old staged copies, copies the
 * new tree beside the old one, flushes it and exchanges the two names. Until that exchange the
 * installed tree is not modified, so an earlier failure has just the staged copy to remove.
 */
#include "update/install_tree.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "base/text.hpp"
#include "shell/unique_fd.hpp"
#include "update/semver.hpp"
#include "update/tree_copy.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

constexpr const char* EXECUTABLE_NAME = "tovrane";
constexpr const char* RESOURCE_FOLDER = "share/com.tovrane.app";
// The last part of RESOURCE_FOLDER on its own, because the descriptor checks open one path
// component at a time; the two constants must change together.
constexpr const char* RESOURCE_LEAF = "com.tovrane.app";
// A version record is one short line.
constexpr std::size_t VERSION_RECORD_LIMIT = 256;

// Guards RECORDED, which stays empty until a path has been noted.
std::mutex RECORDED_LOCK;
std::optional<fs::path> RECORDED;

// On Linux this link reads with " (deleted)" appended once the file is removed, hence the early
// call at start-up.
std::expected<fs::path, std::string> read_own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

// A link is never of the wanted kind, even when its target is, because symlink_status does not
// follow it. A missing path also gives false.
bool is_kind(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type && !ec;
}

// Call it directly after the failing call, since a later library call may overwrite errno.
std::string system_error() {
  return std::strerror(errno);
}

// The hidden folder beside an install folder that a new tree is copied into:
// ".<name>.update-" and six characters of mkdtemp.
std::string staged_prefix(const std::string& install_name) {
  return fmt::format(".{}.update-", install_name);
}

// For the install name "tovrane" the prefix ".tovrane.update-" has 16 characters, so just names of
// 22 characters ending in six letters or digits match. This pattern must keep covering what
// make_staged_folder_at produces, or leftovers would stay behind.
bool is_staged_name(const std::string& entry, const std::string& install_name) {
  const std::string prefix = staged_prefix(install_name);
  if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Hidden copies of ours that killed installs left beside the install folder `name`.
void remove_stale_staged_copies_at(int parent, const std::string& name) {
  // The caller must hold the lock on `parent`; otherwise this could delete a copy that another
  // install is still filling. A failed listing merely skips the clean-up.
  auto entries = list_folder_at(parent);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!is_staged_name(entry, name)) continue;
    struct stat st {};
    // A matching name is not enough: the entry must be a real folder owned by the effective user,
    // so links and other users' folders are left alone.
    if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
      (void)remove_tree_at(parent, entry);
  }
}

// Creates a new private folder ".<name>.update-XXXXXX" in `parent`; its name.
std::expected<std::string, std::string> make_staged_folder_at(int parent, const std::string& name) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = staged_prefix(name);
    for (int i = 0; i < 6; ++i) candidate += ALPHABET[random() % ALPHABET.size()];
    // mkdirat both tests and claims the name in one step, so two processes cannot get the same
    // folder. EEXIST leads to another random name, up to 100 tries; other errors end the search at
    // once.
    if (::mkdirat(parent, candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(system_error());
  }
  return std::unexpected(std::string("no free name"));
}

// O_NOFOLLOW covers just the last path component, so `name` should be a single component for the
// no-link rule to hold. Failure gives an empty descriptor with the reason in errno.
shell::UniqueFd open_folder_at(int parent, const char* name) {
  return shell::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The install-folder shape under the folder `dir`, looked at without following any link.
bool is_install_folder_at(int dir) {
  // Holding both folders open means the later checks look inside these very folders, even if their
  // names are changed meanwhile.
  shell::UniqueFd bin = open_folder_at(dir, "bin");
  shell::UniqueFd share = open_folder_at(dir, "share");
  if (!bin || !share) return false;
  struct stat st {};
  if (::fstatat(bin.get(), EXECUTABLE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  return static_cast<bool>(open_folder_at(share.get(), RESOURCE_LEAF));
}

}  // namespace

// The path is read before the lock is taken, and a failed read leaves an earlier noted path in
// place.
void record_running_executable() {
  auto path = read_own_executable();
  std::lock_guard lock(RECORDED_LOCK);
  if (path) RECORDED = *path;
}

// The lock is released before the fallback read, whose result is not stored, so a later call reads
// the link again.
std::expected<fs::path, std::string> running_executable() {
  {
    std::lock_guard lock(RECORDED_LOCK);
    if (RECORDED) return *RECORDED;
  }
  return read_own_executable();
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_running_executable(const fs::path& executable) {
  std::lock_guard lock(RECORDED_LOCK);
  RECORDED = executable;
}
}  // namespace testing
#endif

// Works on paths, unlike is_install_folder_at: the final component of each path must not be a
// link, but links in the components above it are followed.
bool is_install_folder(const fs::path& folder) {
  return is_kind(folder, fs::file_type::directory) &&
         is_kind(folder / "bin" / EXECUTABLE_NAME, fs::file_type::regular) &&
         is_kind(folder / RESOURCE_FOLDER, fs::file_type::directory);
}

// For "/opt/tovrane/bin/tovrane" the parent is "/opt/tovrane/bin", its last part is "bin", and the
// result is "/opt/tovrane" if that has the right shape. A relative "bin/tovrane" is refused
// because "bin" has no parent path to return.
std::expected<fs::path, std::string> locate_install_folder(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  if (bin.empty() || bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin)
    return std::unexpected(
        fmt::format("Cannot locate app bundle path: {} is not in the bin folder of an install folder",
                    executable.string()));
  const fs::path folder = bin.parent_path();
  if (!is_install_folder(folder))
    return std::unexpected(
        fmt::format("Cannot locate app bundle path: {} is not an install folder (bin/tovrane and {})",
                    folder.string(), RESOURCE_FOLDER));
  return folder;
}

std::expected<fs::path, std::string> find_image_tree(const fs::path& unpacked) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // A listing that broke off is reported instead of searched, since the right folder might be
  // among the entries not read.
  if (ec) return std::unexpected(fmt::format("Failed to read unpacked image: {}", ec.message()));
  // Directory order is unspecified; sorting makes the choice repeatable when several folders
  // qualify.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries)
    if (is_install_folder(entry)) return entry;
  return std::unexpected(std::string("No install folder found in image"));
}

std::expected<void, std::string> check_tree_is_newer(const fs::path& tree, std::string_view running) {
  auto record = private_files::read_file_nofollow(tree / VERSION_RECORD, VERSION_RECORD_LIMIT);
  if (!record)
    return std::unexpected(fmt::format("The update has no version record: {}", record.error().message));
  const std::string_view text = text::trim(*record);
  auto version = parse_semver(text);
  // The quoted text is cut to 64 bytes to keep the message short.
  if (!version)
    return std::unexpected(fmt::format("The update's version record is not a version: {}",
                                       text::lossy_utf8(text.substr(0, 64))));
  auto current = parse_semver(running);
  if (!current) return std::unexpected(fmt::format("The running version {} is not a version", running));
  // Zero means the same version, which is refused like an older one.
  if (compare_versions(*version, *current) <= 0)
    return std::unexpected(fmt::format("Version {} is not newer than the running version {}", text, running));
  return {};
}

// AT_EACCESS tests the effective user and group, the ones used for file creation, rather than the
// real ones. Creating an entry needs both write and search permission on the folder.
bool can_write_into(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

void remove_unpacked_tree(const fs::path& folder) {
  std::error_code ec;
  // A link or plain file is removed itself; neither a chmod nor a walk may reach what a link
  // points to.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) {
    fs::remove(folder, ec);
    return;
  }
  // An image may hold folders without write permission; their entries cannot be removed until
  // the folder is writable again. Links are never followed.
  ::chmod(folder.c_str(), S_IRWXU);
  // The iterator enters a folder on the increment after visiting it, so the chmod in the body
  // comes in time to make that folder readable. Errors end the walk, and remove_all still tries
  // what it can.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) ::chmod(it->path().c_str(), S_IRWXU);
  }
  fs::remove_all(folder, ec);
}

// Nothing here unlocks `parent`: the flock belongs to its open file description and lasts until
// the caller closes it. The caller must therefore pass a descriptor opened for this install and
// keep it open throughout.
std::expected<void, std::string> replace_install_folder_at(int parent, const std::string& name,
                                                           const fs::path& new_tree,
                                                           const TreeCopyRules& rules) {
  // Installs into one folder take turns; the lock also keeps the clean-up below away from a
  // copy that another process is making right now.
  if (::flock(parent, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(
        fmt::format("Another update is being installed beside {}: {}", name, system_error()));
  remove_stale_staged_copies_at(parent, name);

  shell::UniqueFd installed(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!installed || !is_install_folder_at(installed.get()))
    return std::unexpected(fmt::format("{} is not an install folder", name));
  // The mode is read before the swap so it can be given to the staged folder. With an old mode of
  // 0755, the staged folder goes from 0700 to 0755; the 0777 mask drops set-id and sticky bits.
  struct stat old_mode {};
  if (::fstat(installed.get(), &old_mode) != 0)
    return std::unexpected(fmt::format("Failed to read {}: {}", name, system_error()));
  shell::UniqueFd source(::open(new_tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source || !is_install_folder_at(source.get()))
    return std::unexpected(fmt::format("{} is not an install folder", new_tree.string()));

  auto staged_name = make_staged_folder_at(parent, name);
  if (!staged_name)
    return std::unexpected(fmt::format("Failed to create a folder beside {}: {}", name, staged_name.error()));
  // Use this for failures between creating the staged folder and the exchange. The message is
  // built as the argument, before the removal can change errno.
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    (void)remove_tree_at(parent, *staged_name);
    return std::unexpected(std::move(why));
  };
  shell::UniqueFd staged(
      ::openat(parent, staged_name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staged) return fail(fmt::format("Failed to open {}: {}", *staged_name, system_error()));
  if (auto copied = copy_tree_at(source.get(), staged.get(), rules); !copied) return fail(copied.error());
  // Checks the result and not just the source, because this copy is what will take the installed
  // name.
  if (!is_install_folder_at(staged.get())) return fail(std::string("The copied tree is incomplete"));
  // The staged folder was made private; the installed one keeps the old folder's permissions.
  if (::fchmod(staged.get(), old_mode.st_mode & 0777) != 0)
    return fail(fmt::format("Failed to set permissions: {}", system_error()));
  // Everything copied reaches the disk before the new tree becomes the installed one.
  if (::syncfs(staged.get()) != 0)
    return fail(fmt::format("Failed to flush the new version: {}", system_error()));

  // RENAME_EXCHANGE needs both names to exist and leaves neither missing at any moment. It is the
  // point of no return: nothing after it reports an error.
  if (::renameat2(parent, staged_name->c_str(), parent, name.c_str(), RENAME_EXCHANGE) != 0)
    return fail(fmt::format("Failed to swap in the new version: {}", system_error()));
  ::fsync(parent);
  // The staged name now holds the old tree. The running program keeps its open files; a failed
  // removal leaves a hidden folder that the next install removes, and is not a failed install.
  (void)remove_tree_at(parent, *staged_name);
  return {};
}

std::expected<void, std::string> replace_install_folder(const fs::path& new_tree,
                                                        const fs::path& install_folder) {
  // A trailing slash, as in "/opt/tovrane/", leaves an empty filename and is refused, as is a bare
  // "tovrane" without a parent path.
  if (!install_folder.has_filename() || !install_folder.has_parent_path())
    return std::unexpected(fmt::format("{} is not an install folder", install_folder.string()));
  // This descriptor carries the install lock, which is released when it closes on return.
  shell::UniqueFd parent(::open(install_folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return std::unexpected(
        fmt::format("Failed to open {}: {}", install_folder.parent_path().string(), system_error()));
  // The user's own install: links may point where the user likes, as they could anyway.
  return replace_install_folder_at(parent.get(), install_folder.filename().string(), new_tree,
                                   TreeCopyRules{.links_stay_inside = false});
}

}  // namespace update
