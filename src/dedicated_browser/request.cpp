/*
 * Judges the bytes of an HTTP launch request as they arrive, then checks the JSON body against a
 * narrow shape. judge_request looks at the whole buffer received so far and returns an error
 * status, a call for more bytes with the sender's present standing, or the finished body.
 * validate_request takes such a body and accepts a profile only directly inside the state folder's
 * "profiles". Neither remembers anything of a request between calls, and the path is checked as
 * text alone, without looking at the disk.
 */
#include "dedicated_browser/request.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "common/utf8.hpp"
#include "core/libcrypto.hpp"
#include "strict_json.hpp"

namespace dedicated_browser {
namespace {

constexpr std::string_view REQUEST_LINE = "POST /launch HTTP/1.1";
constexpr int BAD_REQUEST = 400;
constexpr int FORBIDDEN = 403;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compared over its whole length whatever the content, so the time taken tells nothing of
// where a guessed token differs.
bool same_secret(std::string_view given, std::string_view expected) {
  // The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return given.size() == expected.size() &&
         libcrypto::api().CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The whole header value is compared, so the letter case of "Bearer" and its single space count
// too.
bool bearer_of(std::string_view authorization, std::string_view token) {
  return same_secret(authorization, fmt::format("Bearer {}", token));
}

// The standing of a request whose header block is not whole yet: only whole header lines are
// looked at, since a line still arriving may yet change.
Standing partial_standing(std::string_view received, std::string_view token) {
  if (received.empty()) return Standing::silent;
  static const std::string request_start = std::string(REQUEST_LINE) + "\r\n";
  // Only the part that has arrived is compared: "POST /la" may still become a valid request, while
  // "GET" already differs at its first byte.
  const std::size_t common = std::min(received.size(), request_start.size());
  if (received.substr(0, common) != std::string_view(request_start).substr(0, common))
    return Standing::refused;
  constexpr std::string_view AUTHORIZATION = "authorization";
  for (std::size_t line_start = request_start.size(); line_start < received.size();) {
    const auto line_end = received.find("\r\n", line_start);
    if (line_end == std::string_view::npos) break;
    const std::string_view line = received.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    const auto colon = line.find(':');
    // This standing is provisional: the host, the origin and repeated headers are judged once the
    // block is whole.
    if (colon == AUTHORIZATION.size() && ascii_lower(line.substr(0, colon)) == AUTHORIZATION &&
        bearer_of(text::trim(line.substr(colon + 1)), token))
      return Standing::authorised;
  }
  return Standing::begun;
}

// Exactly 32 lower-case hex digits, so a name can hold neither dots nor slashes.
bool is_profile_name(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Splits a path into pieces for comparison: "/a//b/./c/" gives "/", "a", "b", "c". A ".." is kept
// as a piece, not resolved. The pieces are views of the argument, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto piece = path.substr(start, end - start);
    // A leading "." of a relative path is kept, any other is not.
    if (!piece.empty() && (piece != "." || (out.empty() && start == 0))) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

Verdict judge_request(std::string_view received, std::string_view expected_host, std::string_view token) {
  const std::size_t header_end = received.find("\r\n\r\n");
  if (header_end == std::string_view::npos) {
    if (received.size() > MAX_HEADER_BLOCK) return BAD_REQUEST;
    return ReadMore{READ_PIECE, partial_standing(received, token)};
  }
  const std::size_t body_start = header_end + 4;
  // The closing blank line is included, so the last header ends in "\r\n" like the others; the
  // blank line itself is skipped below as empty.
  const std::string_view block = received.substr(0, body_start);
  if (!utf8::is_valid(block)) return BAD_REQUEST;

  std::map<std::string, std::string> headers;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < block.size()) {
    auto line_end = block.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = block.size();
    const std::string_view line = block.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      if (line != REQUEST_LINE) return BAD_REQUEST;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return BAD_REQUEST;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value(text::trim(line.substr(colon + 1)));
    // Names are lower-cased first, so "Host" and "host" together count as a repeat. A repeat is
    // refused because either value could be the one meant.
    if (!headers.emplace(std::move(name), std::move(value)).second) return BAD_REQUEST;
  }

  const auto header = [&](const char* name) -> const std::string* {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  const std::string* host = header("host");
  const std::string* authorization = header("authorization");
  // Browsers add Origin to the POST requests of web pages, so its mere presence refuses the
  // request. The Host must be the exact address and port, which turns away requests sent under
  // another name for this machine.
  const bool authorised = header("origin") == nullptr && host != nullptr && *host == expected_host &&
                          authorization != nullptr && bearer_of(*authorization, token);

  if (header("transfer-encoding") != nullptr) return BAD_REQUEST;
  const std::string* length_text = header("content-length");
  if (length_text == nullptr) return BAD_REQUEST;
  const auto length = text::parse_unsigned<std::size_t>(*length_text);
  // The bound comes before the sum below, which a huge length could otherwise wrap round to a
  // small number, making the body look complete.
  if (!length || *length > MAX_BODY) return BAD_REQUEST;
  // With the body starting at byte 200, a length of 50 and 220 bytes received, 30 are missing; the
  // next read asks for those, or for READ_PIECE if that is less.
  if (received.size() < body_start + *length)
    return ReadMore{std::min(body_start + *length - received.size(), READ_PIECE),
                    authorised ? Standing::authorised : Standing::refused};
  // The refusal is given only once the announced body is there; until then the standing above
  // carries it. Malformed requests have already been answered with 400.
  if (!authorised) return FORBIDDEN;
  // Bytes past the announced length are dropped, and the body is copied so that it does not depend
  // on the caller's buffer.
  return std::string(received.substr(body_start, *length));
}

std::optional<LaunchRequest> validate_request(const std::string& state_folder, std::string_view body) {
  // A repeated key is invalid, as an unknown one is, rather than silently taking one of the two
  // values.
  const auto parsed = strict_json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  for (const auto& [key, _] : value.items()) {
    if (key != "browser" && key != "profileDirectory" && key != "debuggingPort") return std::nullopt;
  }
  const auto browser = value.find("browser");
  const auto profile = value.find("profileDirectory");
  if (browser == value.end() || !browser->is_string() || profile == value.end() || !profile->is_string())
    return std::nullopt;
  LaunchRequest request{browser->get<std::string>(), profile->get<std::string>(), 0};
  // A missing or null port leaves 0 in the request.
  if (const auto port = value.find("debuggingPort"); port != value.end() && !port->is_null()) {
    // Checked before narrowing to 16 bits, where 65536 would turn into 0. Negative and fractional
    // numbers fail the type test.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return std::nullopt;
    request.debugging_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }

  const std::string_view path = request.profile_directory;
  // A JSON string may hold a NUL, at which C file calls would stop, acting on a shorter path than
  // the one checked here.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  auto components = path_components(path);
  if (components.empty() || components.back() == ".." || components.back() == "/") return std::nullopt;
  if (request.browser != "chrome" && request.browser != "edge") return std::nullopt;
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view name = components.back();
  components.pop_back();
  const std::string profiles = state_folder + "/profiles";
  // Whole pieces are compared, not a text prefix. With state "/s", the pieces before the name must
  // be "/", "s", "profiles": "/s/profiles-old/..." differs in the third, and
  // "/s/profiles/../x/..." has two too many.
  if (components != path_components(profiles)) return std::nullopt;
  if (!is_profile_name(name)) return std::nullopt;
  return request;
}

}  // namespace dedicated_browser
