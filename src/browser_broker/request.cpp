/*
 * Turns the bytes of a connection into a checked launch request in two steps that share no state.
 * read_request collects the header block, parses it, decides on authorisation, then collects the
 * body and returns it or a status. validate_request takes that body, parses it as JSON and accepts
 * it when its keys, types and profile path fit exactly. Paths are compared as lists of components,
 * so doubled slashes or "." pieces make no difference while ".." does.
 */
#include "browser_broker/request.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "node/region.hpp"
#include "node/text.hpp"

namespace dedicated_browser {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view REQUEST_LINE = "POST /launch HTTP/1.1";
constexpr int BAD_REQUEST = 400;
constexpr int FORBIDDEN = 403;

// Appends at most `limit` bytes; false when the peer closed, a read failed or the deadline
// passed first.
bool read_piece(int fd, std::string& buffer, std::size_t limit, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Also keeps a negative number from poll, which would take it as a wait without end. The
    // remainder is cut to whole milliseconds, so less than one left counts as passed.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char piece[READ_PIECE];
    const ssize_t n = ::recv(fd, piece, std::min(limit, sizeof piece), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(piece, static_cast<std::size_t>(n));
    return true;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compared over its whole length whatever the content, so the time taken tells nothing of
// where a guessed token differs.
bool same_secret(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal
  // before it is called.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool is_profile_name(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The views point into `path`, which must outlive them. "/a//./b/" gives "/", "a", "b"; "./a"
// gives ".", "a".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  // `start` may equal the size, as after a trailing slash; the piece is then empty and dropped,
  // and the next step ends the loop.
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

std::expected<std::string, int> read_request(int fd, std::string_view expected_host, std::string_view token,
                                             Clock::time_point deadline) {
  std::string buffer;
  std::size_t header_end = std::string::npos;
  for (;;) {
    if (!read_piece(fd, buffer, READ_PIECE, deadline)) return std::unexpected(BAD_REQUEST);
    header_end = buffer.find("\r\n\r\n");
    if (header_end != std::string::npos) break;
    // Tested after the search for the end, so a buffer of 8192 bytes or less may still grow by one
    // piece of up to 1024 bytes before it is refused.
    if (buffer.size() > MAX_HEADER_BLOCK) return std::unexpected(BAD_REQUEST);
  }
  // The buffer may already hold the first bytes of the body here, since pieces are read without
  // regard to where the headers end.
  const std::size_t body_start = header_end + 4;
  const std::string_view block(buffer.data(), body_start);
  if (!node::region::is_valid_utf8(block)) return std::unexpected(BAD_REQUEST);

  // Names and values are copied out of the block: reading the body appends to `buffer`, which may
  // move its storage and leave `block` dangling.
  std::map<std::string, std::string> headers;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < block.size()) {
    auto line_end = block.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = block.size();
    const std::string_view line = block.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      if (line != REQUEST_LINE) return std::unexpected(BAD_REQUEST);
      first = false;
      continue;
    }
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(BAD_REQUEST);
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value(node::text::trim(line.substr(colon + 1)));
    // A repeated header is refused rather than resolved. Names are lowercased first, so "Host" and
    // "host" collide.
    if (!headers.emplace(std::move(name), std::move(value)).second) return std::unexpected(BAD_REQUEST);
  }

  const auto header = [&](const char* name) -> const std::string* {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  const std::string* host = header("host");
  const std::string* authorization = header("authorization");
  // Browsers add an Origin header to a POST made by a web page, so its mere presence refuses the
  // request, whatever the token. The verdict is kept until the body has been read: a malformed
  // request gets 400 even when unauthorised, and closing a socket with unread input could reset
  // the connection before the client sees the answer.
  const bool authorised = header("origin") == nullptr && host != nullptr && *host == expected_host &&
                          authorization != nullptr &&
                          same_secret(*authorization, fmt::format("Bearer {}", token));

  // The body is delimited by Content-Length alone; with a transfer encoding, that length would not
  // describe the bytes on the wire.
  if (header("transfer-encoding") != nullptr) return std::unexpected(BAD_REQUEST);
  const std::string* length_text = header("content-length");
  if (length_text == nullptr) return std::unexpected(BAD_REQUEST);
  const auto length = node::text::parse_unsigned<std::size_t>(*length_text);
  if (!length || *length > MAX_BODY) return std::unexpected(BAD_REQUEST);

  while (buffer.size() < body_start + *length) {
    // Asks for no more than is missing: with a body of 1500 bytes of which 200 arrived with the
    // headers, the limits are 1024 and then, if that piece came whole, 276.
    const std::size_t missing = body_start + *length - buffer.size();
    if (!read_piece(fd, buffer, std::min(missing, READ_PIECE), deadline)) return std::unexpected(BAD_REQUEST);
  }
  if (!authorised) return std::unexpected(FORBIDDEN);
  // Cut to the declared length, because the header reads may have taken in bytes beyond the body.
  return buffer.substr(body_start, *length);
}

std::optional<LaunchRequest> validate_request(const std::string& state_folder, std::string_view body) {
  // Keys of the request object are counted as they are parsed: a repeated key is invalid, as
  // an unknown one is, rather than silently taking one of the two values.
  std::set<std::string> keys;
  bool repeated = false;
  nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                    nlohmann::json& parsed) {
    // Depth 1 is the outer object. Keys further down need no count, since the accepted values are
    // strings, a number or null, and a nested object is refused below.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  const nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), note_keys, false);
  // With exceptions turned off, a parse error shows up as a discarded value, so this test must
  // precede any access.
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;
  for (const auto& [key, _] : value.items()) {
    if (key != "browser" && key != "profileDirectory" && key != "debuggingPort") return std::nullopt;
  }
  const auto browser = value.find("browser");
  const auto profile = value.find("profileDirectory");
  if (browser == value.end() || !browser->is_string() || profile == value.end() || !profile->is_string())
    return std::nullopt;
  LaunchRequest request{browser->get<std::string>(), profile->get<std::string>(), 0};
  // A missing port and a null one both leave 0. The range is tested on the 64-bit value, before
  // the narrowing cast could wrap 65536 to 0.
  if (const auto port = value.find("debuggingPort"); port != value.end() && !port->is_null()) {
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return std::nullopt;
    request.debugging_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }

  const std::string_view path = request.profile_directory;
  // JSON can carry a NUL as an escape, and a C call given the path would stop there, using another
  // path than the one checked.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  auto components = path_components(path);
  if (components.empty() || components.back() == ".." || components.back() == "/") return std::nullopt;
  if (request.browser != "chrome" && request.browser != "edge") return std::nullopt;
  if (!path.starts_with('/')) return std::nullopt;
  // A view into request.profile_directory, so it stays valid after pop_back removes the component.
  const std::string_view name = components.back();
  components.pop_back();
  const std::string profiles = state_folder + "/profiles";
  // For state folder "/s", the path "/s/profiles/<name>" leaves "/", "s", "profiles", which
  // matches. "/s/profiles/../<name>" leaves an extra ".." and is refused, as is a profile nested
  // one folder deeper.
  if (components != path_components(profiles)) return std::nullopt;
  if (!is_profile_name(name)) return std::nullopt;
  return request;
}

}  // namespace dedicated_browser
