#include "update/download/release_lookup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.hpp"
#include "common/utf8.hpp"
#include "core/http_status.hpp"
#include "update/config.hpp"
#include "update/download/github_auth.hpp"
#include "update/download/url.hpp"

namespace update {
namespace {

// Release manifests and tag lists are small; anything larger is not one.
constexpr std::size_t MAX_BODY = 4u << 20;

http::Clock::time_point no_limit() {
  return http::Clock::time_point::max();
}

// A request's transport failure as the lookup words it: the client's error text, or the
// check's time limit when that is what ended the wait.
std::string transport_text(const http::Exchange& x, http::Wait wait) {
  if (wait == http::Wait::failed) return x.failure().text;
  return "operation timed out";
}

}  // namespace

UpdateCheckOrigins UpdateCheckOrigins::from_config() {
  const UpdateConfig c = config();
  UpdateCheckOrigins o;
  o.china_base = c.china_base;
  o.bucket_base = c.bucket_base;
  o.tags_api_url = join_url(c.api_base, "repos/vorkanest/release/tags");
  o.release_download_base = join_url(c.web_base, "vorkanest/release/releases/download");
  o.release_page_base = join_url(c.web_base, "vorkanest/release/releases/tag");
  return o;
}

ReleaseVersion ReleaseVersion::from_source(std::string_view raw) {
  if (raw.starts_with('v')) raw.remove_prefix(1);
  return {std::string(raw), fmt::format("v{}", raw)};
}

std::string manifest_file_for_channel(std::string_view channel) {
  if (channel == "beta") return "release-beta.json";
  if (channel == "nightly") return "release-nightly.json";
  return "release.json";
}

std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Step back over continuation bytes to the start of the character that byte `max` cuts.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string decode_body_text(std::string_view body, const std::optional<std::string>& content_type) {
  std::string charset;
  if (content_type) {
    std::string lower = ascii_lower(*content_type);
    if (auto at = lower.find("charset="); at != std::string::npos) {
      charset = lower.substr(at + 8);
      if (auto semi = charset.find(';'); semi != std::string::npos) charset.resize(semi);
      while (!charset.empty() && (charset.back() == ' ' || charset.back() == '"')) charset.pop_back();
      while (!charset.empty() && (charset.front() == ' ' || charset.front() == '"')) charset.erase(0, 1);
    }
  }
  std::string out;
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    for (unsigned char c : body) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return utf8::replace_invalid_bytes(body);
}

std::expected<ReleaseVersion, std::string> fetch_release_from_manifest(http::Client& client,
                                                                       std::string_view base,
                                                                       std::string_view channel,
                                                                       std::string_view label) {
  const std::string file = manifest_file_for_channel(channel);
  http::Request request;
  request.url = join_url(base, file);
  auto x = client.send(request);
  if (!x) return std::unexpected(fmt::format("{} request failed: {}", label, x.error()));
  if (auto w = (*x)->await_headers(no_limit()); w != http::Wait::ready)
    return std::unexpected(fmt::format("{} request failed: {}", label, transport_text(**x, w)));
  const long status = (*x)->response().status;
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("HTTP {} ({})", http::status_text(status), file));

  std::string body;
  if (auto w = (*x)->read_body(no_limit(), body, MAX_BODY); w != http::Wait::ready)
    return std::unexpected(fmt::format("Failed to parse {}: {}", file, transport_text(**x, w)));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to parse {}: {}", file, e.what()));
  }
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
    return std::unexpected(fmt::format("Invalid {}: missing 'version' field", file));
  const std::string raw = doc["version"].get<std::string>();
  console::out("📦 {} ({}) published version: {}", label, file, raw);
  return ReleaseVersion::from_source(raw);
}

std::expected<ReleaseVersion, std::string> fetch_release_from_github(http::Client& client,
                                                                     std::string_view tags_api_url) {
  http::Request request;
  request.url = std::string(tags_api_url);
  request.headers.push_back("Accept: application/vnd.github+json");
  with_github_auth(request.headers, tags_api_url);
  auto x = client.send(request);
  if (!x) return std::unexpected(fmt::format("GitHub API request failed: {}", x.error()));
  if (auto w = (*x)->await_headers(no_limit()); w != http::Wait::ready)
    return std::unexpected(fmt::format("GitHub API request failed: {}", transport_text(**x, w)));
  const auto& response = (*x)->response();
  const long status = response.status;
  if (status < 200 || status > 299) {
    std::string body;
    // An unreadable body counts as empty.
    if ((*x)->read_body(no_limit(), body, MAX_BODY) != http::Wait::ready) body.clear();
    const std::string text = decode_body_text(body, response.header("content-type"));
    return std::unexpected(
        fmt::format("GitHub API error {}: {}", http::status_text(status), cut_utf8(text, 200)));
  }
  std::string body;
  if (auto w = (*x)->read_body(no_limit(), body, MAX_BODY); w != http::Wait::ready)
    return std::unexpected(fmt::format("Failed to parse GitHub response: {}", transport_text(**x, w)));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to parse GitHub response: {}", e.what()));
  }
  if (!doc.is_array())
    return std::unexpected("Failed to parse GitHub response: invalid type: expected a sequence");
  if (doc.empty() || !doc[0].is_object() || !doc[0].contains("name") || !doc[0]["name"].is_string())
    return std::unexpected("No tags found");
  const std::string name = doc[0]["name"].get<std::string>();
  console::out("📦 GitHub latest tag: {}", name);
  return ReleaseVersion::from_source(name);
}

std::expected<ResolvedRelease, std::string> resolve_latest_release(http::Client& client,
                                                                   const UpdateCheckOrigins& origins,
                                                                   std::string_view channel,
                                                                   bool region_is_cn) {
  if (region_is_cn) {
    auto release = fetch_release_from_manifest(client, origins.china_base, channel, "CN COS");
    if (!release) {
      if (release.error().starts_with("CN COS")) return std::unexpected(release.error());
      return std::unexpected(fmt::format("CN update channel: {}", release.error()));
    }
    return ResolvedRelease{std::move(*release), "cos", std::nullopt};
  }
  auto bucket = fetch_release_from_manifest(client, origins.bucket_base, channel, "R2");
  if (bucket) return ResolvedRelease{std::move(*bucket), "r2", std::nullopt};
  console::out("⚠️  R2 failed ({}), trying GitHub...", bucket.error());
  auto github = fetch_release_from_github(client, origins.tags_api_url);
  if (!github) return std::unexpected(fmt::format("R2: {}; GitHub: {}", bucket.error(), github.error()));
  return ResolvedRelease{std::move(*github), "github", bucket.error()};
}

}  // namespace update
