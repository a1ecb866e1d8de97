/*
 * Finds the latest release, decides whether it is an update for this build and picks where to
 * download it. do_check_for_update takes the region from the configuration and hands over to
 * do_check_for_update_for_region. There the release lookup comes first, since its version and tag
 * feed the installer name, the comparison and the choice of download source. A failed lookup ends
 * the check with an error, while trouble in the download probe is only recorded in the
 * diagnostics. to_json turns the result into its output form.
 */
#include "update/check.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "core/region.hpp"
#include "update/config.hpp"
#include "update/download/download_source.hpp"
#include "update/download/url.hpp"
#include "update/semver.hpp"

namespace update {
namespace {

// Drops a single lower-case v: "v1.2.3" becomes "1.2.3", and "V1.2.3" stays as it is.
std::string_view strip_v(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

}  // namespace

Platform this_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return Platform::linux_x86_64;
#elif defined(__APPLE__) && defined(__x86_64__)
  return Platform::macos_x86_64;
#else
  // Leads to an empty installer name, and from there to "unsupported_platform".
  return Platform::other;
#endif
}

// With prefix "app" and version "v1.2.3", linux_x86_64 gives "app_1.2.3_linux_amd64.squashfs". An
// empty result means that there is no installer for the platform.
std::string installer_name_for(Platform platform, std::string_view prefix, std::string_view version) {
  version = strip_v(version);
  switch (platform) {
    case Platform::linux_x86_64:
      return fmt::format("{}_{}_linux_amd64.squashfs", prefix, version);
    case Platform::macos_x86_64:
      return fmt::format("{}_{}_macOS_amd64.dmg", prefix, version);
    case Platform::other:
      break;
  }
  return {};
}

Comparison compare_release(std::string_view latest, std::string_view current, bool has_installer) {
  auto l = parse_semver(strip_v(latest));
  auto c = parse_semver(strip_v(current));
  Comparison out;
  // Both versions must have parsed before they are dereferenced; the order of the operands ensures
  // it.
  out.has_update = l && c && compare_versions(*l, *c) > 0 && has_installer;
  // The first matching reason wins. With 1.3.0 against 1.2.9 the reason is "newer_version" with an
  // installer and "unsupported_platform" without one; equal versions give "not_newer".
  if (!l)
    out.reason = "invalid_latest_version";
  else if (!c)
    out.reason = "invalid_current_version";
  else if (!has_installer)
    out.reason = "unsupported_platform";
  else if (out.has_update)
    out.reason = "newer_version";
  else
    out.reason = "not_newer";
  return out;
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const UpdateCheckResult& r) {
  using oj = nlohmann::ordered_json;
  const auto& d = r.diagnostics;
  oj diag = oj::object();
  diag["release_source"] = d.release_source;
  // Derived from the error, so the flag is true exactly when the error below is not null.
  diag["release_fallback_used"] = d.release_fallback_error.has_value();
  diag["release_fallback_error"] = d.release_fallback_error ? oj(*d.release_fallback_error) : oj(nullptr);
  diag["version_lookup_ms"] = d.version_lookup_ms;
  diag["download_probe_ms"] = d.download_probe_ms;
  diag["download_probe_timed_out"] = d.download_probe_timed_out;
  diag["download_fallback_used"] = d.download_fallback_used;
  diag["download_probe_error"] = d.download_probe_error ? oj(*d.download_probe_error) : oj(nullptr);
  diag["download_size_known"] = d.download_size_known;
  diag["comparison_reason"] = d.comparison_reason;
  diag["arch"] = "x86_64";
  oj out = oj::object();
  out["has_update"] = r.has_update;
  out["latest_version"] = r.latest_version;
  out["current_version"] = r.current_version;
  out["download_url"] = r.download_url;
  out["release_url"] = r.release_url;
  out["file_size"] = r.file_size;
  out["diagnostics"] = std::move(diag);
  return out;
}

std::expected<UpdateCheckResult, std::string> do_check_for_update(std::string_view prefix,
                                                                  std::optional<std::string_view> channel) {
  const UpdateConfig cfg = config();
  // A view into cfg.region, so cfg has to live until the call below returns.
  std::string_view word = utf8::trim_white_space(cfg.region);
  // Only an empty or blank setting falls back to "intl"; other words go through normalize_region.
  const std::string_view region = word.empty() ? std::string_view("intl") : region::normalize_region(word);
  return do_check_for_update_for_region(prefix, channel, region, UpdateCheckOrigins::from_config());
}

std::expected<UpdateCheckResult, std::string> do_check_for_update_for_region(
    std::string_view prefix, std::optional<std::string_view> channel, std::string_view region,
    const UpdateCheckOrigins& origins) {
  const UpdateConfig cfg = config();
  const bool cn = region == "cn";
  auto client =
      http::Client::create(client_options(cfg, std::chrono::milliseconds(0), cfg.timings.check_request));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));

  // Serves both as the base of the resolve deadline and as the start of version_lookup_ms.
  const auto started = http::Clock::now();
  (*client)->set_deadline(started + cfg.timings.check_resolve);
  auto resolved = resolve_latest_release(**client, origins, channel.value_or("stable"), cn);
  // Asked before looking at resolved, so a lookup cut off by the deadline gets this message and
  // not its own error.
  if ((*client)->deadline_hit())
    return std::unexpected(fmt::format(
        "Update check timed out after {}s resolving the latest version. The network accepted the connection but never answered; check connectivity and retry.",
        NOMINAL_RESOLVE_SECONDS));
  if (!resolved) return std::unexpected(resolved.error());
  (*client)->clear_deadline();

  UpdateCheckResult result;
  result.diagnostics.version_lookup_ms = elapsed_ms(started);
  result.diagnostics.release_source = resolved->source;
  result.diagnostics.release_fallback_error = resolved->fallback_error;
  result.latest_version = resolved->release.version;
  result.current_version = std::string(current_version());

  const std::string installer = installer_name_for(this_platform(), prefix, resolved->release.version);
  // compare_release learns about the platform only through whether the installer name is empty.
  const Comparison cmp = compare_release(resolved->release.version, current_version(), !installer.empty());
  result.has_update = cmp.has_update;
  result.diagnostics.comparison_reason = cmp.reason;

  // Runs whatever the comparison said, so the URL and probe diagnostics are filled in without an
  // update too. The resolve deadline is cleared by now and does not cut the probe short.
  const DownloadChoice choice =
      choose_download_source(**client, origins, installer, resolved->release.tag, cn);
  result.download_url = choice.source.url;
  result.file_size = choice.source.size;
  result.diagnostics.download_probe_ms = choice.probe_ms;
  result.diagnostics.download_probe_timed_out = choice.timed_out;
  result.diagnostics.download_fallback_used = choice.fallback_used;
  result.diagnostics.download_probe_error = choice.probe_error;
  // A size of 0 stands for unknown.
  result.diagnostics.download_size_known = choice.source.size != 0;

  // For "cn" the release page is left empty; otherwise it is the page base joined with the tag.
  result.release_url = cn ? std::string() : join_url(origins.release_page_base, resolved->release.tag);
  return result;
}

}  // namespace update
