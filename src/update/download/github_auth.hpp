// The code-hosting service's token: requests to its domain (or a subdomain of it) over https
// carry "Authorization: Bearer {GITHUB_TOKEN}", and no other request ever does. The token is
// trimmed and refused when it holds control characters; it is never logged, never put in an
// address, a result, a record or a file. libcurl drops the header on a redirect to another
// host, so a release download redirected to a CDN reaches it without the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// GITHUB_TOKEN as it may be sent: none when unset, not UTF-8, empty after trimming white
// space, or holding a control character.
std::optional<std::string> github_token();

// Whether a request to `url` may carry the token: https, with a host equal to `auth_domain`
// or ending in "." + `auth_domain` (ASCII case-insensitive).
bool is_auth_target(std::string_view url, std::string_view auth_domain);

// `update::with_github_auth`: adds the Authorization header to `headers` when the token is
// set and `url` is an auth target of the configured domain.
void with_github_auth(std::vector<std::string>& headers, std::string_view url);

}  // namespace update
