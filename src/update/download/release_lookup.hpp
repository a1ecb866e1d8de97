// Finding the latest published version of a release channel: the maker's manifest per channel
// (the China host alone in region cn; elsewhere the bucket, then the code-hosting service's
// tags when the bucket fails).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"

namespace update {

struct UpdateCheckOrigins {
  std::string china_base;
  std::string bucket_base;
  std::string tags_api_url;
  std::string release_download_base;
  std::string release_page_base;

  // The origins of the configured hosts with the fixed paths.
  static UpdateCheckOrigins from_config();
};

struct ReleaseVersion {
  std::string version;  // without a leading "v"
  std::string tag;      // "v" + version
  static ReleaseVersion from_source(std::string_view raw);
};

struct ResolvedRelease {
  ReleaseVersion release;
  std::string source;  // "r2", "cos" or "github"
  std::optional<std::string> fallback_error;
};

// "release.json", "release-beta.json" or "release-nightly.json" (exact channel names).
std::string manifest_file_for_channel(std::string_view channel);

std::expected<ReleaseVersion, std::string> fetch_release_from_manifest(http::Client& client,
                                                                       std::string_view base,
                                                                       std::string_view channel,
                                                                       std::string_view label);
std::expected<ReleaseVersion, std::string> fetch_release_from_github(http::Client& client,
                                                                     std::string_view tags_api_url);
std::expected<ResolvedRelease, std::string> resolve_latest_release(http::Client& client,
                                                                   const UpdateCheckOrigins& origins,
                                                                   std::string_view channel,
                                                                   bool region_is_cn);

// The first `max` bytes of `text` (valid UTF-8), cut back to a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max);

// A response body as text by its declared character set (Content-Type's charset; UTF-8 when
// none): ISO-8859-1 and US-ASCII are widened, anything else is read as UTF-8 with invalid
// sequences replaced by U+FFFD.
std::string decode_body_text(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace update
