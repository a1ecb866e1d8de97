// The update check: the latest version of a channel, its comparison with the running
// version, this platform's installer name and the chosen download source, as one
// `UpdateCheckResult` with its diagnostics. Nothing is downloaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/download/release_lookup.hpp"

namespace update {

// The installer's file name for this platform: "{prefix}_{version}_linux_amd64.squashfs" on
// Linux x86-64 ("{prefix}_{version}_macOS_amd64.dmg" on macOS x86-64), with one leading "v"
// of the version removed; empty on a platform without an installer.
enum class Platform { linux_x86_64, macos_x86_64, other };
Platform this_platform();
std::string installer_name_for(Platform platform, std::string_view prefix, std::string_view version);

struct Comparison {
  bool has_update = false;
  std::string reason;  // "newer_version", "not_newer", "unsupported_platform", ...
};
Comparison compare_release(std::string_view latest, std::string_view current, bool has_installer);

struct UpdateCheckDiagnostics {
  std::string release_source;
  std::optional<std::string> release_fallback_error;
  std::uint64_t version_lookup_ms = 0;
  std::uint64_t download_probe_ms = 0;
  bool download_probe_timed_out = false;
  bool download_fallback_used = false;
  std::optional<std::string> download_probe_error;
  bool download_size_known = false;
  std::string comparison_reason;
};

struct UpdateCheckResult {
  bool has_update = false;
  std::string latest_version;
  std::string current_version;
  std::string download_url;
  std::string release_url;
  std::uint64_t file_size = 0;
  UpdateCheckDiagnostics diagnostics;
};

nlohmann::ordered_json to_json(const UpdateCheckResult& result);

// The command body: the build's region and origins.
std::expected<UpdateCheckResult, std::string> do_check_for_update(std::string_view prefix,
                                                                  std::optional<std::string_view> channel);
std::expected<UpdateCheckResult, std::string> do_check_for_update_for_region(
    std::string_view prefix, std::optional<std::string_view> channel, std::string_view region,
    const UpdateCheckOrigins& origins);

}  // namespace update
