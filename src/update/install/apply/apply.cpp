#include "base/errno_message.hpp"
#include "update/install/apply/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstring>

#include <fmt/format.h>

#include "base/folder_tree.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "update/install/install_folder.hpp"
#include "update/install/install_lock.hpp"
#include "update/install/own_layout.hpp"
#include "update/install/replace_folder.hpp"
#include "update/install/root_folders.hpp"
#include "update/install/tree_copy.hpp"
#include "update/install/unpack.hpp"
#include "update/signature.hpp"
#include "common/own_executable.hpp"

namespace update::apply {
namespace fs = std::filesystem;

namespace {

struct InstallFolder {
  sys::UniqueFd parent;
  std::string name;
  sys::UniqueFd installed;
};

// The install folder and its parent, opened once, after the checks of the header.
std::expected<InstallFolder, std::string> open_install_folder(const fs::path& folder) {
  const std::string text = shown_path(folder);
  if (!folder.is_absolute() || folder != folder.lexically_normal() || !folder.has_filename() ||
      folder.parent_path() == folder)
    return std::unexpected(fmt::format("The install folder must be a plain absolute path: {}", text));
  // Only the install this copier is part of (<P>/bin/tovrane-apply-update), judged by the path
  // before anything is opened: a path elsewhere may lead into folders the user cannot read, and
  // whatever would be found there must not show in the answer.
  const auto& executable = sys::own_executable();
  const fs::path own = executable ? executable->parent_path().parent_path() : fs::path();
  if (!executable || folder != own)
    return std::unexpected(fmt::format("The install folder {} is not the one this copier belongs to ({})",
                                       text, shown_path(own)));
  // Every folder from / down to P is root's and writable by root alone, or whoever may write
  // one of them could have put anything at this copier's path or under P.
  auto opened = open_below_root_folders(folder);
  if (!opened) return std::unexpected(std::move(opened.error()));
  InstallFolder out{std::move(opened->parent), folder.filename().string(), std::move(opened->folder)};
  struct stat st {};
  if (::fstat(out.installed.get(), &st) != 0)
    return std::unexpected(
        fmt::format("Failed to open the install folder {}: {}", text, sys::errno_message()));
  if (st.st_uid != 0) return std::unexpected(fmt::format("The install folder {} must belong to root", text));
  // And the folder opened is the one this copier runs from.
  struct stat mine {};
  if (::stat(own.c_str(), &mine) != 0 || mine.st_dev != st.st_dev || mine.st_ino != st.st_ino)
    return std::unexpected(fmt::format("The install folder {} is not the one this copier belongs to ({})",
                                       text, shown_path(own)));
  // The program running is the copier found there, a file only root may write.
  struct stat copier {};
  TRY(check_root_copier_at(out.installed.get(), text, &copier));
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0 || running.st_dev != copier.st_dev ||
      running.st_ino != copier.st_ino)
    return std::unexpected(fmt::format("The running copier is not {}/bin/{}", text, APPLY_UPDATE_PROGRAM));
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> apply_update(int image, std::string_view signature_hex,
                                                                    const fs::path& install_folder) {
  if (::geteuid() != 0) return std::unexpected(std::string("tovrane-apply-update must run as root"));
  ::umask(022);
  // A build without a key accepts nothing: refused before a byte of the image is copied.
  TRY(check_signing_key());
  auto signature = signature_from_hex(signature_hex);
  if (!signature) return std::unexpected(std::string("The signature must be 128 hexadecimal digits"));
  auto target = TRY(open_install_folder(install_folder));
  const std::string shown = shown_path(install_folder);
  const auto lock = TRY(lock_install_folder_at(target.parent.get(), target.name, shown));
  // An update replaces the whole folder: one that holds anything else is refused before
  // anything is copied.
  TRY(check_own_install_folder_at(target.installed.get(), shown, uid_t{0}));
  // The root-owned 0700 work folder beside the install folder (where only root writes) that the
  // image is copied, verified and unpacked in, used through its descriptor only; removed
  // whatever happens, and by the next holder of the install lock when this copier was killed.
  auto work = make_work_folder_at(lock);
  if (!work) return std::unexpected(fmt::format("Failed to create a work folder: {}", work.error()));

  auto verified = copy_verified_installer_at(image, work->fd(), *signature);
  if (!verified) return std::unexpected(verified.error().text);
  auto tree = unpack_update_at(UNSQUASHFS, work->fd(), verified->get());
  if (!tree) {
    if (tree.error().stage == UnpackFailure::Stage::unpack)
      return std::unexpected(fmt::format("unsquashfs: {}", tree.error().text));
    return std::unexpected(tree.error().text);
  }
  // The tree being replaced may already be newer than this copier (or the same as the image).
  TRY(check_update_is_newer_at(tree->get(), target.installed.get()));
  return replace_install_folder_at(lock, tree->get(), TreeCopyRules{.links_stay_inside = true}, shown);
}

}  // namespace update::apply
