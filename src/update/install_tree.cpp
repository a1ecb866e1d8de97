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
#include <vector>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "node/text.hpp"
#include "shell/unique_fd.hpp"
#include "update/semver.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

constexpr const char* EXECUTABLE_NAME = "tovrane";
constexpr const char* RESOURCE_FOLDER = "share/com.tovrane.app";
// A version record is one short line.
constexpr std::size_t VERSION_RECORD_LIMIT = 256;

std::mutex RECORDED_LOCK;
std::optional<fs::path> RECORDED;

std::expected<fs::path, std::string> read_own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

bool is_kind(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type && !ec;
}

std::string system_error() {
  return std::strerror(errno);
}

// The hidden folder beside an install folder that a new tree is copied into:
// ".<name>.update-" and six characters of mkdtemp.
std::string staged_prefix(const std::string& install_name) {
  return fmt::format(".{}.update-", install_name);
}

bool is_staged_name(const std::string& entry, const std::string& install_name) {
  const std::string prefix = staged_prefix(install_name);
  if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void remove_stale_staged_copies(const fs::path& parent, const std::string& install_name) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_staged_name(it->path().filename().string(), install_name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      remove_unpacked_tree(it->path());
  }
}

void record_running_executable() {
  auto path = read_own_executable();
  std::lock_guard lock(RECORDED_LOCK);
  if (path) RECORDED = *path;
}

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

bool is_install_folder(const fs::path& folder) {
  return is_kind(folder, fs::file_type::directory) &&
         is_kind(folder / "bin" / EXECUTABLE_NAME, fs::file_type::regular) &&
         is_kind(folder / RESOURCE_FOLDER, fs::file_type::directory);
}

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
  if (ec) return std::unexpected(fmt::format("Failed to read unpacked image: {}", ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries)
    if (is_install_folder(entry)) return entry;
  return std::unexpected(std::string("No install folder found in image"));
}

std::expected<void, std::string> check_tree_is_newer(const fs::path& tree, std::string_view running) {
  auto record = private_files::read_file_nofollow(tree / VERSION_RECORD, VERSION_RECORD_LIMIT);
  if (!record)
    return std::unexpected(fmt::format("The update has no version record: {}", record.error().message));
  const std::string_view text = node::text::trim(*record);
  auto version = parse_semver(text);
  if (!version)
    return std::unexpected(fmt::format("The update's version record is not a version: {}",
                                       node::text::lossy_utf8(text.substr(0, 64))));
  auto current = parse_semver(running);
  if (!current) return std::unexpected(fmt::format("The running version {} is not a version", running));
  if (compare_versions(*version, *current) <= 0)
    return std::unexpected(fmt::format("Version {} is not newer than the running version {}", text, running));
  return {};
}

bool can_write_into(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

void remove_unpacked_tree(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) {
    fs::remove(folder, ec);
    return;
  }
  // An image may hold folders without write permission; their entries cannot be removed until
  // the folder is writable again. Links are never followed.
  ::chmod(folder.c_str(), S_IRWXU);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) ::chmod(it->path().c_str(), S_IRWXU);
  }
  fs::remove_all(folder, ec);
}

std::expected<void, std::string> replace_install_folder(const fs::path& new_tree,
                                                        const fs::path& install_folder) {
  if (!is_install_folder(new_tree))
    return std::unexpected(fmt::format("{} is not an install folder", new_tree.string()));
  if (!is_install_folder(install_folder))
    return std::unexpected(fmt::format("{} is not an install folder", install_folder.string()));
  const fs::path parent = install_folder.parent_path();

  struct stat old_mode {};
  if (::stat(install_folder.c_str(), &old_mode) != 0)
    return std::unexpected(fmt::format("Failed to read {}: {}", install_folder.string(), system_error()));

  // Installs into one folder take turns; the lock also keeps the clean-up below away from a
  // copy that another process is making right now.
  shell::UniqueFd parent_lock(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_lock || ::flock(parent_lock.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(fmt::format("Another update is being installed beside {}: {}",
                                       install_folder.string(), system_error()));
  remove_stale_staged_copies(parent, install_folder.filename().string());

  std::string pattern = (parent / staged_prefix(install_folder.filename().string())).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(
        fmt::format("Failed to create a folder beside {}: {}", install_folder.string(), system_error()));
  const fs::path staged = pattern;

  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    remove_unpacked_tree(staged);
    return std::unexpected(std::move(why));
  };

  std::error_code ec;
  fs::copy(new_tree, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(fmt::format("Failed to copy the new version: {}", ec.message()));
  if (!is_install_folder(staged)) return fail(std::string("The copied tree is incomplete"));
  // The staged folder was made private; the installed one keeps the old folder's permissions.
  if (::chmod(staged.c_str(), old_mode.st_mode & 07777) != 0)
    return fail(fmt::format("Failed to set permissions: {}", system_error()));

  {
    // Everything copied reaches the disk before the new tree becomes the installed one.
    shell::UniqueFd dir(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::syncfs(dir.get()) != 0)
      return fail(fmt::format("Failed to flush the new version: {}", system_error()));
  }

  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_folder.c_str(), RENAME_EXCHANGE) != 0)
    return fail(fmt::format("Failed to swap in the new version: {}", system_error()));

  {
    shell::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }
  // `staged` now holds the old tree. The running program keeps its open files; a failed removal
  // leaves a hidden folder behind and is not a failed install.
  remove_unpacked_tree(staged);
  return {};
}

}  // namespace update
