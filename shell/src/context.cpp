#include "shell/context.hpp"

#include "shell/page_limits.hpp"

#include <algorithm>

#include <glib.h>
#include <fmt/format.h>

namespace shell {

namespace {

int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// "scheme://host:port" of a parsed URI (lower-case, default port explicit); empty without a
// host or a port.
std::string origin_from(GUri* uri) {
  const char* scheme_c = g_uri_get_scheme(uri);
  const char* host_c = g_uri_get_host(uri);
  if (scheme_c == nullptr || host_c == nullptr || *host_c == '\0') return {};
  g_autofree gchar* lower_scheme = g_ascii_strdown(scheme_c, -1);
  g_autofree gchar* lower_host = g_ascii_strdown(host_c, -1);
  std::string scheme = lower_scheme;
  std::string host = lower_host;
  int port = g_uri_get_port(uri);
  if (port < 0) port = default_port(scheme);
  if (port < 0) return {};
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", scheme, host, port);
}

}  // namespace

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > MAX_LABEL_BYTES ||
      !g_utf8_validate_len(label.data(), label.size(), nullptr))
    return false;
  for (const char* p = label.data(); p < label.data() + label.size(); p = g_utf8_next_char(p))
    if (g_unichar_type(g_utf8_get_char(p)) == G_UNICODE_CONTROL) return false;
  return true;
}

std::string origin_of(const std::string& url) {
  // A blob: URL carries the origin of the document that made it.
  if (url.rfind("blob:", 0) == 0) return origin_of(url.substr(5));
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  return origin_from(uri);
}

std::string normalize_origin(const std::string& origin) {
  if (origin.empty() || origin == "null") return {};
  g_autoptr(GUri) uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  std::string result = origin_from(uri);
  // Only a bare origin in its serialised form: written back, it gives the same text (the
  // default port aside), so nothing decoded or dropped by the parser can make it match.
  const std::string written =
      g_uri_get_port(uri) < 0 && !result.empty() ? origin + result.substr(result.rfind(':')) : origin;
  const char* path = g_uri_get_path(uri);
  if (result != written || g_uri_get_userinfo(uri) != nullptr || (path != nullptr && *path != '\0') ||
      g_uri_get_query(uri) != nullptr || g_uri_get_fragment(uri) != nullptr)
    result.clear();
  return result;
}

Grants::Grants(const Context& context) {
  for (const Capability& capability : context.capabilities)
    for (const auto& window : capability.windows)
      for (const auto& origin : capability.origins) {
        const std::string normalized = normalize_origin(origin);
        if (normalized.empty()) continue;
        grants_[window][normalized].insert(capability.commands.begin(), capability.commands.end());
      }
}

bool Grants::allows(const std::string& label, const std::string& origin, std::string_view command) const {
  const std::string normalized = normalize_origin(origin);
  if (normalized.empty()) return false;
  const auto window = grants_.find(label);
  if (window == grants_.end()) return false;
  const auto granted = window->second.find(normalized);
  return granted != window->second.end() && granted->second.contains(command);
}

}  // namespace shell
