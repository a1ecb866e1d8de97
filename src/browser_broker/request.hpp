// The browser broker's one request, `POST /launch`: strict reading of the HTTP request from a
// connection (bounded header block and body, one total deadline for the whole request) and
// validation of its JSON body. Nothing here is logged: the request carries the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// The request's body, or the status to answer (400 malformed, 403 not authorised; the body is
// read before a 403). Every read waits at most until `deadline`, so a client that trickles
// bytes cannot hold the caller longer than that.
std::expected<std::string, int> read_request(int connection, std::string_view expected_host,
                                             std::string_view token,
                                             std::chrono::steady_clock::time_point deadline);

// The body as a launch request for a profile directly inside <state folder>/profiles; none
// when anything about it is invalid.
std::optional<LaunchRequest> validate_request(const std::string& state_folder, std::string_view body);

// The path's components as Path::components would give them: empty and "." pieces dropped,
// ".." kept, the root as "/".
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace dedicated_browser
