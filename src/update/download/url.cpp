#include "update/download/url.hpp"

#include <memory>

#include "core/http_client.hpp"
#include "core/libcurl.hpp"

namespace update {
namespace {

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  const CURLUcode rc = libcurl::api().curl_url_get(u, which, &raw, flags);
  const http::CurlText text(raw);
  if (rc != CURLUE_OK || !text) return std::nullopt;
  return std::string(text.get());
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  http::UrlHandle u(libcurl::api().curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // Any scheme parses (the caller decides which it accepts); none is guessed.
  if (libcurl::api().curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  parts.host = part(u.get(), CURLUPART_HOST).value_or("");
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.port = port ? std::strtol(port->c_str(), nullptr, 10) : 0;
  parts.path = part(u.get(), CURLUPART_PATH).value_or("/");
  return parts;
}

std::string join_url(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace update
