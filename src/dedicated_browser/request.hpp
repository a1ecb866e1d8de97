// The browser broker's one request, `POST /launch`: strict judging of the HTTP request from the
// bytes a connection has delivered so far (bounded header block and body) and validation of its
// JSON body. Nothing here is logged: the request carries the token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dedicated_browser {

inline constexpr std::size_t MAX_HEADER_BLOCK = 8192;
inline constexpr std::size_t MAX_BODY = 4096;
inline constexpr std::size_t READ_PIECE = 1024;

struct LaunchRequest {
  std::string browser;            // "chrome" or "edge"
  std::string profile_directory;  // <state folder>/profiles/<32 lowercase hex digits>
  std::uint16_t debugging_port = 0;
};

// Where a request stands while it is still read, lowest first: when too many connections are
// held, one of the lowest goes. Header bytes count for nothing until the authorization header
// has matched, so connections that send bytes without the token never outrank a client that
// holds it, however much they send or however long that client pauses.
enum class Standing {
  refused,     // bytes that cannot begin the request, or a whole header block not authorised
  silent,      // nothing received yet
  begun,       // a valid beginning, without a matching authorization header yet
  authorised,  // an authorization header with the token has arrived
};

// The request needs more bytes: the next read may ask for at most this many (a piece, and
// within the body no more than is still missing, so bytes beyond the body stay unread).
struct ReadMore {
  std::size_t at_most = READ_PIECE;
  Standing standing = Standing::silent;
  bool operator==(const ReadMore&) const = default;
};
// What the bytes received so far come to: more to read, the request's body, or the status to
// answer (400 malformed, 403 not authorised). Authorisation is decided as soon as the header
// block is whole, but a 403 is given only once the body has arrived. A connection that closes
// or fails before a verdict, or runs out of time, gets 400.
using Verdict = std::variant<ReadMore, std::string, int>;
Verdict judge_request(std::string_view received, std::string_view expected_host, std::string_view token);

// The body as a launch request for a profile directly inside <state folder>/profiles; none
// when anything about it is invalid.
std::optional<LaunchRequest> validate_request(const std::string& state_folder, std::string_view body);

// The path's components as Path::components would give them: empty and "." pieces dropped,
// ".." kept, the root as "/".
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace dedicated_browser
