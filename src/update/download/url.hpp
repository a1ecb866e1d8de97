// Addresses as the updater reads them: scheme, host, port and raw path of an absolute URL
// (libcurl's parser; percent-encoding is left as it is, dot segments are resolved).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace update {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written (IPv6 in brackets)
  long port = 0;       // the explicit port, else the scheme's default
  std::string path;    // raw, starting with "/"
};

// None when `url` is not an absolute URL with a scheme.
std::optional<UrlParts> parse_url(std::string_view url);

std::string ascii_lower(std::string_view text);

// "{base}/{name}" with every trailing "/" of base removed and exactly one "/" inserted.
std::string join_url(std::string_view base, std::string_view name);

}  // namespace update
