/*
 * Reads the version recorded in an install tree and decides whether that tree may replace what is
 * running and installed. Both functions start from an open descriptor of the tree: the reader
 * walks down to the record and returns its trimmed text, and the check parses that text and
 * compares it with the running version, then with the installed one if given. Failures come back
 * as readable text, and nothing on disk is changed.
 */
#include "update/install/version_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/folder_tree.hpp"
#include "base/private_files.hpp"
#include "base/text.hpp"
#include "common/unique_fd.hpp"
#include "update/install/install_folder.hpp"
#include "update/semver.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// A version record is one short line.
constexpr std::size_t VERSION_RECORD_LIMIT = 256;

}  // namespace

std::expected<std::string, std::string> read_version_record_at(int tree) {
  auto share = folder_tree::open_at(tree, "share");
  if (!share) return std::unexpected(sys::errno_message(share.error()));
  auto resources = folder_tree::open_at(share->get(), RESOURCE_LEAF);
  if (!resources) return std::unexpected(sys::errno_message(resources.error()));
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer; the S_ISREG
  // test below then rejects it.
  sys::UniqueFd file(::openat(resources->get(), fs::path(VERSION_RECORD).filename().c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // When the open fails, fstat is skipped, so errno still holds the reason for the open.
  if (!file || ::fstat(file.get(), &st) != 0) return std::unexpected(sys::errno_message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto record = private_files::read_regular_file(file.get(), st, VERSION_RECORD_LIMIT);
  if (!record) return std::unexpected(record.error().message);
  return std::string(text::trim(*record));
}

std::expected<void, std::string> check_tree_is_newer(int tree, std::string_view running,
                                                     const std::optional<std::string>& installed) {
  auto record = read_version_record_at(tree);
  if (!record) return std::unexpected(fmt::format("The update has no version record: {}", record.error()));
  const std::string& text = *record;
  auto version = parse_semver(text);
  if (!version)
    return std::unexpected(fmt::format("The update's version record is not a version: {}",
                                       text::lossy_utf8(std::string_view(text).substr(0, 64))));
  auto current = parse_semver(running);
  if (!current) return std::unexpected(fmt::format("The running version {} is not a version", running));
  // Equal versions are refused too: 0.6.17 over 0.6.17 compares as 0 and stops here.
  if (compare_versions(*version, *current) <= 0)
    return std::unexpected(fmt::format("Version {} is not newer than the running version {}", text, running));
  // The tree being replaced may be newer than the program that runs (installed meanwhile, or
  // by another user): installing the same release again, or an older one, gains nothing.
  if (installed) {
    // An installed record that does not parse skips this comparison, so a damaged install can
    // still be replaced.
    auto in_place = parse_semver(*installed);
    if (in_place && compare_versions(*version, *in_place) <= 0)
      return std::unexpected(
          fmt::format("Version {} is not newer than the installed version {}", text, *installed));
  }
  return {};
}

}  // namespace update
