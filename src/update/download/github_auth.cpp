/*
 * Reads the token from the environment at each use and adds it as a bearer header when both the
 * token and the address qualify. If either test fails the headers stay untouched and nothing is
 * reported, so the request simply goes out without it.
 */
#include "update/download/github_auth.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "update/config.hpp"
#include "update/download/url.hpp"

namespace update {

std::optional<std::string> github_token() {
  const char* raw = std::getenv("GITHUB_TOKEN");
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (!utf8::is_valid(text)) return std::nullopt;
  text = utf8::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // A control character (a line break above all) could forge further header lines.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return std::string(text);
}

bool is_auth_target(std::string_view url, std::string_view auth_domain) {
  auto parts = parse_url(url);
  if (!parts || parts->scheme != "https" || parts->host.empty() || auth_domain.empty()) return false;
  const std::string host = ascii_lower(parts->host);
  const std::string domain = ascii_lower(auth_domain);
  if (host == domain) return true;
  // The size test requires something before the dot. For the domain "example.com",
  // "api.example.com" passes, "badexample.com" fails on the dot and ".example.com" fails on its
  // length.
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

void with_github_auth(std::vector<std::string>& headers, std::string_view url) {
  auto token = github_token();
  if (!token) return;
  if (!is_auth_target(url, config().auth_domain)) return;
  headers.push_back(fmt::format("Authorization: Bearer {}", *token));
}

}  // namespace update
