/*
 * Writes the protocol's lines and reads requests back. Status lines and the terminal record share
 * append_state_fields, so their State keys and order cannot drift apart. Text goes through quote
 * and levels through format_number, while the punctuation is written by hand. In the other
 * direction RequestReader cuts its input at newlines and gives each line to decode_request, which
 * accepts or refuses it whole.
 */
#include "protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "strict_json.hpp"

namespace worker {

namespace {

// Indexed by the value of Command, and command_from_name casts the index back, so the order must
// follow the enum.
constexpr std::string_view COMMAND_NAMES[] = {"poll", "stop", "disable_live"};

void append_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value)
    out += quote(*value);
  else
    out += "null";
}

// Writes no braces and no comma at either end, so encode_response can put `id` before the fields
// and `audio` after them.
void append_state_fields(std::string& out, const State& s) {
  out += fmt::format(R"("version":{},"phase":)", s.version);
  out += quote(s.phase);
  out += fmt::format(R"(,"captured_frames":{},"levels":[{},{}],"quality_warnings":{},"first_warning":)",
                     s.captured_frames, format_number(s.levels[0]), format_number(s.levels[1]),
                     s.quality_warnings);
  append_optional_string(out, s.first_warning);
  out += R"(,"live_failure":)";
  append_optional_string(out, s.live_failure);
  out += fmt::format(R"(,"gap_count":{},"total_lost_ms":{},"longest_gap_ms":{},"owner_loop_stalls":{},)"
                     R"("longest_owner_loop_gap_ms":{},"longest_fragment_seal_ms":{},"reason":)",
                     s.gap_count, s.total_lost_ms, s.longest_gap_ms, s.owner_loop_stalls,
                     s.longest_owner_loop_gap_ms, s.longest_fragment_seal_ms);
  out += quote(s.reason);
}

}  // namespace

std::string_view command_name(Command command) {
  return COMMAND_NAMES[static_cast<std::size_t>(command)];
}

std::optional<Command> command_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(COMMAND_NAMES); ++i)
    if (COMMAND_NAMES[i] == name) return static_cast<Command>(i);
  return std::nullopt;
}

// Takes the shortest round-trip digits from to_chars and lays them out again. For 96000 the text
// is 9.6e+04: digits "96", exponent 4, kk 5, k 3, so three zeros and ".0" follow the digits and
// give 96000.0.
std::string format_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e±xx": split into the significant digits and the decimal exponent.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus; left in place, it would make the parse fail and the
  // exponent stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // value = 0.digits × 10^kk
  const int k = kk - length;    // value = digits × 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so it splits into "12"
    // and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get -kk zeros after the point: 0.00001 has kk -4 and four zeros, while 1e-6 has
    // kk -5 and takes the exponent form below.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// With the replace handler invalid UTF-8 becomes the replacement character; the default handler
// would throw.
std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_request(std::uint64_t id, Command command) {
  return fmt::format(R"({{"version":{},"id":{},"command":"{}"}})"
                     "\n",
                     PROTOCOL_VERSION, id, command_name(command));
}

std::string encode_response(const Response& response) {
  std::string out;
  std::size_t pcm_bytes = 0;
  for (const auto& a : response.audio) pcm_bytes += a.pcm.size();
  // A byte takes at most four characters, three digits and a comma, so this reserve covers the
  // samples without regrowth.
  out.reserve(512 + pcm_bytes * 4);
  out += fmt::format(R"({{"id":{},)", response.id);
  append_state_fields(out, response.state);
  out += R"(,"audio":[)";
  bool first_packet = true;
  for (const auto& packet : response.audio) {
    if (!first_packet) out += ',';
    first_packet = false;
    out += fmt::format(R"({{"pts_ns":{},"pcm":[)", packet.pts_ns);
    bool first_byte = true;
    char num[4];
    for (std::uint8_t b : packet.pcm) {
      if (!first_byte) out += ',';
      first_byte = false;
      auto [p, ec] = std::to_chars(num, num + sizeof num, static_cast<unsigned>(b));
      out.append(num, p);
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

Output encode(const Response& response, std::function<void()> ack) {
  return Output{encode_response(response), std::move(ack)};
}

std::string encode_terminal(const State& state) {
  std::string out = "{";
  append_state_fields(out, state);
  out += '}';
  return out;
}

std::optional<Request> decode_request(std::string_view line) {
  if (line.empty() || line.size() > MAX_REQUEST_LINE || line.back() != '\n') return std::nullopt;
  auto value = strict_json::parse(line);
  // Exactly three members here, with all three names found below, leaves no room for an unknown
  // key. Requiring an object also ensures that members returns a value, so *m can be read
  // unchecked.
  if (!value || !value->is_object() || value->size() != 3) return std::nullopt;
  auto m = strict_json::members(*value, {"version", "id", "command"});
  const auto& f = *m;
  if (!f[0] || !f[1] || !f[2] || !f[2]->is_string()) return std::nullopt;
  auto version = strict_json::u16(*f[0]);
  auto id = strict_json::u64(*f[1]);
  auto command = command_from_name(f[2]->get_ref<const std::string&>());
  if (!version || !id || !command || *version != PROTOCOL_VERSION || *id == 0) return std::nullopt;
  return Request{*version, *id, *command};
}

// Serves a buffered line before reading again, so two requests that arrive in one read come out of
// two calls without blocking in between.
RequestReader::Next RequestReader::next() {
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline + 1);
      buffer_.erase(0, newline + 1);
      auto request = decode_request(line);
      if (!request) return {Kind::invalid, {}};
      return {Kind::request, *request};
    }
    // No newline was found, so more than 4096 bytes means the line is too long. Past this test
    // `want` is at least 1; a zero-byte read would return 0 and pass for end of input.
    if (buffer_.size() > MAX_REQUEST_LINE) return {Kind::invalid, {}};
    if (eof_) return {buffer_.empty() ? Kind::end : Kind::invalid, {}};
    char chunk[MAX_REQUEST_LINE + 1];
    std::size_t want = MAX_REQUEST_LINE + 1 - buffer_.size();
    ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Kind::invalid, {}};
    }
    // End of input is only noted here; the next pass decides between `end` for an empty buffer and
    // `invalid` for a cut-off line. The flag stays set, so later calls do not read again.
    if (n == 0)
      eof_ = true;
    else
      buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace worker
