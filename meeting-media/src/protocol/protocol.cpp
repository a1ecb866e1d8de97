#include "protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace worker {

namespace {

constexpr std::string_view COMMAND_NAMES[] = {"poll", "stop", "disable_live"};

void append_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value)
    out += quote(*value);
  else
    out += "null";
}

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

// Strict reader of one request object: every event that is not part of the one allowed shape
// stops the parse.
class RequestSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Key { none, version, id, command };

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t value) override {
    if (value < 0) return false;
    return number_unsigned(static_cast<number_unsigned_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ != 1) return false;
    switch (key_) {
      case Key::version:
        if (value > 65535) return false;
        request.version = static_cast<std::uint16_t>(value);
        return true;
      case Key::id:
        request.id = value;
        return true;
      default:
        return false;
    }
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    if (depth_ != 1 || key_ != Key::command) return false;
    auto command = command_from_name(value);
    if (!command) return false;
    request.command = *command;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ != 0 || objects_ != 0) return false;
    depth_ = 1;
    objects_ = 1;
    return true;
  }
  bool key(string_t& name) override {
    Key k = name == "version"   ? Key::version
            : name == "id"      ? Key::id
            : name == "command" ? Key::command
                                : Key::none;
    if (k == Key::none) return false;
    unsigned bit = 1u << static_cast<unsigned>(k);
    if (seen_ & bit) return false;
    seen_ |= bit;
    key_ = k;
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool complete() const { return objects_ == 1 && depth_ == 0 && seen_ == 0b1110; }

  Request request;

 private:
  int depth_ = 0;
  int objects_ = 0;
  unsigned seen_ = 0;
  Key key_ = Key::none;
};

}  // namespace

std::string_view command_name(Command command) {
  return COMMAND_NAMES[static_cast<std::size_t>(command)];
}

std::optional<Command> command_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(COMMAND_NAMES); ++i)
    if (COMMAND_NAMES[i] == name) return static_cast<Command>(i);
  return std::nullopt;
}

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
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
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
  // The JSON reader takes a NUL byte for the end of its input and skips a leading byte-order
  // mark; neither is white space, so a line holding one is not a lone JSON object.
  if (line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  RequestSax sax;
  bool ok = false;
  try {
    ok =
        nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !sax.complete()) return std::nullopt;
  if (sax.request.version != PROTOCOL_VERSION || sax.request.id == 0) return std::nullopt;
  return sax.request;
}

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
    if (buffer_.size() > MAX_REQUEST_LINE) return {Kind::invalid, {}};
    if (eof_) return {buffer_.empty() ? Kind::end : Kind::invalid, {}};
    char chunk[MAX_REQUEST_LINE + 1];
    std::size_t want = MAX_REQUEST_LINE + 1 - buffer_.size();
    ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Kind::invalid, {}};
    }
    if (n == 0)
      eof_ = true;
    else
      buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace worker
