// The download's files: the private updates folder (0700, never a link), the installer file
// (0600, opened without following links and checked to be a regular file), its resume record
// "<installer>.resume.json" (0600, written by temporary file, fsync and rename; a key given
// twice makes it unreadable), the clean-up of stale files and the validation of a partial
// download left by an earlier run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace update {

inline constexpr std::string_view UPDATES_FOLDER = "updates";
inline constexpr std::string_view RESUME_RECORD_SUFFIX = ".resume.json";

struct PartialDownloadMeta {
  std::string url;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> total_size;
};

struct LocalPartial {
  std::uint64_t local_len = 0;
  std::optional<std::uint64_t> total_size;
  std::string url;
  std::string etag;
};

// <data folder>/updates. Never fails.
std::filesystem::path update_download_dir();
// "<installer path>.resume.json".
std::filesystem::path resume_record_path(const std::filesystem::path& target);

// Creates the folder 0700 (parents as needed) or narrows an existing one to 0700; anything
// else at the path, a symbolic link included, is refused with
// "Refusing non-directory update path: {}". Error: that text or the system's.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Deletes every regular file or link in the updates folder other than `keep_name` and its
// resume record. Failures are ignored.
void cleanup_stale_downloads(const std::filesystem::path& dir, std::string_view keep_name);

// The record's JSON (compact, keys url, etag, total_size) and its strict reading.
std::string meta_json(const PartialDownloadMeta& meta);
std::optional<PartialDownloadMeta> parse_meta(std::string_view text);

std::optional<LocalPartial> validate_local_partial(const std::filesystem::path& target, std::string_view url,
                                                   const std::optional<std::string>& expected_etag);

// The installer file for writing: appended to (it must exist) or created new, 0600.
std::expected<sys::UniqueFd, std::string> open_download_file(const std::filesystem::path& target,
                                                             bool append);

std::expected<void, std::string> write_partial_meta(const std::filesystem::path& target,
                                                    const PartialDownloadMeta& meta);

// Deletes the installer file and its resume record; failures are ignored.
void remove_partial_and_resume_record(const std::filesystem::path& target);

}  // namespace update
