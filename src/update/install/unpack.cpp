#include "update/install/unpack.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "update/install/command_capture.hpp"
#include "update/install/install_folder.hpp"
#include "update/install/own_layout.hpp"
#include "update/install/version_record.hpp"
#include "update/semver.hpp"

namespace update {
namespace fs = std::filesystem;

std::expected<sys::UniqueFd, UnpackFailure> unpack_update_at(const std::string& unsquashfs, int folder,
                                                             int image) {
  auto failure = [](UnpackFailure::Stage stage, std::optional<int> exit_code, std::string text) {
    return std::unexpected(UnpackFailure{stage, exit_code, std::move(text)});
  };
  // The child starts in the very folder held here: this process's descriptor of it, as the
  // kernel shows it under /proc, leads to that folder whatever happens to its path meanwhile.
  // It reads the image through the descriptor it gets as standard input, for the same reason.
  // The process id is the one /proc counts in (what its link "self" names), which differs from
  // getpid() when /proc belongs to another pid namespace.
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self", ec);
  const std::string inside =
      fmt::format("/proc/{}/fd/{}", ec ? std::to_string(::getpid()) : self.native(), folder);
  // It ends with this process, however that ends: a copier killed meanwhile must not leave it
  // writing beside the install folder as root.
  if (auto failed =
          run_command_capture(unsquashfs, {"-no-progress", "-no-xattrs", "-d", "image", "/proc/self/fd/0"},
                              std::chrono::minutes(10), image, inside, nullptr, true))
    return failure(UnpackFailure::Stage::unpack, failed->exit_code, failed->text);

  auto unpacked = folder_tree::open_at(folder, "image");
  if (!unpacked)
    return failure(UnpackFailure::Stage::find, std::nullopt,
                   fmt::format("Failed to read unpacked image: {}", sys::errno_message(unpacked.error())));
  auto tree = open_image_tree_at(unpacked->get());
  if (!tree) return failure(UnpackFailure::Stage::find, std::nullopt, tree.error());
  // The version is read from the verified tree itself: the signature covers it, the image's
  // file name does not. An older signed release is refused, whatever name it was served under.
  if (auto newer = check_update_is_newer_at(tree->get()); !newer)
    return failure(UnpackFailure::Stage::refused, std::nullopt, newer.error());
  // A tree holding more than the program's layout would install, and then refuse every later
  // update of the folder it made: refused before anything is copied.
  if (auto layout = check_image_layout_at(tree->get()); !layout)
    return failure(UnpackFailure::Stage::find, std::nullopt, layout.error());
  return std::move(*tree);
}

std::expected<void, std::string> check_update_is_newer_at(int tree, int installed) {
  // What is installed may be newer than what runs (installed meanwhile, or by another user): the
  // same release again, or an older one, is refused too.
  std::optional<std::string> installed_version;
  if (installed >= 0) {
    if (auto record = read_version_record_at(installed)) installed_version = std::move(*record);
  }
  return check_tree_is_newer(tree, current_version(), installed_version);
}

}  // namespace update
