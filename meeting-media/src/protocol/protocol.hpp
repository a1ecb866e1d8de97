// The helper's line protocol (version 1), shared as source by the helper and the desktop
// program: request lines on the helper's standard input, status lines on its standard output
// and the terminal record `terminal.json`. Depends on nothing but the standard library, fmt
// and nlohmann-json.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker {

inline constexpr std::uint16_t PROTOCOL_VERSION = 1;
// Longest request line, newline included.
inline constexpr std::size_t MAX_REQUEST_LINE = 4096;

enum class Command { poll, stop, disable_live };

std::string_view command_name(Command command);
std::optional<Command> command_from_name(std::string_view name);

struct Request {
  std::uint16_t version = PROTOCOL_VERSION;
  std::uint64_t id = 0;
  Command command = Command::poll;
  bool operator==(const Request&) const = default;
};

struct State {
  std::uint16_t version = PROTOCOL_VERSION;
  std::string phase = "starting";  // "starting", "recording", "stopping", "stopped"
  std::uint64_t captured_frames = 0;
  std::array<double, 2> levels{0.0, 0.0};
  std::uint64_t quality_warnings = 0;
  std::optional<std::string> first_warning;
  std::optional<std::string> live_failure;
  std::uint64_t gap_count = 0;
  std::uint64_t total_lost_ms = 0;
  std::uint64_t longest_gap_ms = 0;
  std::uint64_t owner_loop_stalls = 0;
  std::uint64_t longest_owner_loop_gap_ms = 0;
  std::uint64_t longest_fragment_seal_ms = 0;
  std::string reason = "recording";  // "requested", "owner_disconnected", "invalid_protocol", "source_stall"
};

struct Audio {
  std::uint64_t pts_ns = 0;
  std::vector<std::uint8_t> pcm;  // signed 16-bit little-endian mono at 16 kHz, even length
  bool operator==(const Audio&) const = default;
};

struct Response {
  std::uint64_t id = 0;  // 0 for a line that answers no request
  State state;
  std::vector<Audio> audio;
};

// One queued line for the standard-output writer: the encoded bytes and an optional
// acknowledgement called once they have been written and flushed. No bytes and an
// acknowledgement make a flush marker.
struct Output {
  std::string bytes;
  std::function<void()> ack;
};

// The one number rule of the helper's JSON: integers in plain decimal; a 64-bit float in the
// shortest form that reads back to the same value, a whole number keeping one decimal place
// (0.0, 1.0, 96000.0), very large or small values with an exponent (1e-7, 1e16); a value that
// is not finite as null.
std::string format_number(double value);
// A JSON string literal with standard escaping (invalid UTF-8 replaced).
std::string quote(std::string_view text);

// The compact request line `{"version":1,"id":7,"command":"poll"}` and a newline.
std::string encode_request(std::uint64_t id, Command command);

// The compact status line: `id`, every key of State in order, `audio`, then a newline.
std::string encode_response(const Response& response);
// encode_response wrapped as an Output carrying `ack`.
Output encode(const Response& response, std::function<void()> ack = {});

// The terminal record: the compact State object, no `id`, no `audio`, no newline.
std::string encode_terminal(const State& state);

// Decodes a terminal record (the desktop program's reading of what the helper left): exactly one
// JSON value by the strict reader's rules; keys in any order, unknown keys ignored, a value of
// the wrong type or range or an unknown phase refused; an array of the members in the order
// version, phase, captured_frames, levels, quality_warnings, first_warning, live_failure,
// reason, then the counters, accepted in place of the object. `version`, `phase`,
// `captured_frames`, `levels`, `quality_warnings` and `reason` are required; a counter absent
// reads as 0, a null level as 0.
std::optional<State> decode_terminal(std::string_view bytes);

// Decodes one status line as the desktop program reads it: exactly one JSON value by the
// strict reader's rules, keys in any order, other keys ignored; `version`, `id`, `phase`,
// `captured_frames`, `reason` and `audio` required, the rest of State optional (a counter by
// name only); each audio packet an object `pts_ns`, `pcm` (bytes 0..255) or an array of the
// two. An array of the ten values version, id, phase, captured_frames, levels,
// quality_warnings, first_warning, live_failure, reason, audio is accepted in place of the
// object. A wrong type or range or an unknown phase: no response.
std::optional<Response> decode_response(std::string_view line);

// Decodes one request line (its bytes including the final newline) by the strict rules:
// at most MAX_REQUEST_LINE bytes ending in a newline; exactly one JSON object with the keys
// `version` (integer 0..65535), `id` (integer 0..2^64-1) and `command` (a command name),
// each once and no other, with only JSON white space around it (no byte-order mark, no NUL);
// version 1 and a non-zero id. Anything else is no request.
std::optional<Request> decode_request(std::string_view line);

// Reads request lines from a file descriptor, never taking more than MAX_REQUEST_LINE + 1
// bytes for one line.
class RequestReader {
 public:
  enum class Kind { request, end, invalid };
  struct Next {
    Kind kind;
    Request request;  // when kind == request
  };

  explicit RequestReader(int fd) : fd_(fd) {}
  // The next request; `end` when input ended before any byte of a new line; `invalid` for a
  // line that breaks the protocol, an unterminated last line or a read error.
  Next next();

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace worker
