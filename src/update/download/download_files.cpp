/*
 * Manages the updates folder and the pair of files behind a resumable download: the partial file
 * and a small JSON record of its address, tag and total size. write_partial_meta stores the
 * record, and validate_local_partial later decides from both files whether the bytes may be
 * continued. Opening and cleaning work on the entries themselves and do not follow a link in the
 * last path component. Failures come back as text with the system error number, except in the two
 * removal functions, which ignore them.
 */
#include "update/download/download_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno_message.hpp"
#include "base/dir_stream.hpp"
#include "base/private_files.hpp"
#include "core/storage.hpp"
#include "common/try.hpp"
#include "strict_json.hpp"
#include "update/download/download_source.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) {
  return fmt::format("{} (os error {})", sys::errno_message(err), err);
}

}  // namespace

fs::path update_download_dir() {
  return storage::get_data_dir() / UPDATES_FOLDER;
}

// The suffix is added to the full name, so "app.pkg" and "app.zip" get separate records.
fs::path resume_record_path(const fs::path& target) {
  return fs::path(target.string() + std::string(RESUME_RECORD_SUFFIX));
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    TRY(private_files::create_private_dir(dir));
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("Refusing non-directory update path: {}", dir.string()));
  }
  // Narrowed through a descriptor of the folder itself, so a link swapped in meanwhile is
  // refused rather than followed.
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(fmt::format("Refusing non-directory update path: {}", dir.string()));
    return std::unexpected(os_error(errno));
  }
  // Applied on every call, so a folder that already existed with wider permissions is narrowed to
  // its owner as well.
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

void cleanup_stale_downloads(const fs::path& dir, std::string_view keep_name) {
  const dir_stream::UniqueDir d = dir_stream::open(dir.c_str());
  if (!d) return;
  const std::string keep(keep_name);
  const std::string keep_record = keep + std::string(RESUME_RECORD_SUFFIX);
  // Names are gathered first and removed after the scan, because POSIX leaves open what readdir
  // returns for entries deleted while it runs. Subfolders are not collected, and a link is removed
  // without touching what it points to.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == keep || name == keep_record) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) doomed.push_back(std::move(name));
  }
  for (const auto& name : doomed) ::unlinkat(::dirfd(d.get()), name.c_str(), 0);
}

std::string meta_json(const PartialDownloadMeta& meta) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = meta.url;
  j["etag"] = meta.etag ? nlohmann::ordered_json(*meta.etag) : nlohmann::ordered_json(nullptr);
  j["total_size"] =
      meta.total_size ? nlohmann::ordered_json(*meta.total_size) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

// Only "url" is required; a "etag" or "total_size" that is absent or null stays empty. A value of
// the wrong type rejects the whole record, so a total of -1 or 1.5 does not pass as unknown.
std::optional<PartialDownloadMeta> parse_meta(std::string_view text) {
  // A key given twice anywhere makes the record unreadable.
  const auto parsed = strict_json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  PartialDownloadMeta meta;
  auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return std::nullopt;
  meta.url = url->get<std::string>();
  if (auto etag = doc.find("etag"); etag != doc.end() && !etag->is_null()) {
    if (!etag->is_string()) return std::nullopt;
    meta.etag = etag->get<std::string>();
  }
  if (auto total = doc.find("total_size"); total != doc.end() && !total->is_null()) {
    if (!total->is_number_unsigned()) return std::nullopt;
    meta.total_size = total->get<std::uint64_t>();
  }
  return meta;
}

// Gives a partial only when a non-empty regular file and a readable record for the same address
// both exist. The length comes from the file itself, so bytes added after the record was written
// still count.
std::optional<LocalPartial> validate_local_partial(const fs::path& target, std::string_view url,
                                                   const std::optional<std::string>& expected_etag) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  // Bounded read that refuses links, FIFOs and anything not a regular file.
  auto text = private_files::read_file_nofollow(resume_record_path(target), 64 * 1024);
  if (!text || private_files::invalid_utf8_offset(*text)) return std::nullopt;
  auto meta = parse_meta(*text);
  if (!meta || meta->url != url) return std::nullopt;
  auto etag = normalize_strong_etag(meta->etag);
  // Without a strong tag the server cannot prove that the rest belongs to the same bytes, so there
  // is nothing to resume.
  if (!etag) return std::nullopt;
  if (expected_etag && *etag != *expected_etag) return std::nullopt;
  return LocalPartial{static_cast<std::uint64_t>(st.st_size), meta->total_size, meta->url, *etag};
}

// Appending needs an existing file: O_CREAT is absent, so a missing one is an error instead of a
// tail written at position 0. A fresh download unlinks the old file and creates a new one; O_EXCL
// makes the open fail if something has taken the name in between.
std::expected<sys::UniqueFd, std::string> open_download_file(const fs::path& target, bool append) {
  TRY(ensure_private_dir(target.parent_path()));
  const std::string refusing = fmt::format("Refusing non-regular download target: {}", target.string());
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(refusing);
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  if (!append && ::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : (O_CREAT | O_EXCL));
  sys::UniqueFd fd(::open(target.c_str(), flags, 0600));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(refusing);
    return std::unexpected(os_error(errno));
  }
  // The descriptor, not the name, is what gets written: it must be a regular file.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refusing);
  (void)::fchmod(fd.get(), 0600);
  return fd;
}

std::expected<void, std::string> write_partial_meta(const fs::path& target, const PartialDownloadMeta& meta) {
  const fs::path record = resume_record_path(target);
  TRY(ensure_private_dir(record.parent_path()));

  if (auto written = private_files::write_private_file(record, meta_json(meta)); !written)
    return std::unexpected(os_error(written.error().error));
  return {};
}

// Errors are ignored, so a call with nothing to remove does no harm. If just one of the two files
// is left behind, validate_local_partial rejects it, since it needs both.
void remove_partial_and_resume_record(const fs::path& target) {
  ::unlink(target.c_str());
  ::unlink(resume_record_path(target).c_str());
}

}  // namespace update
