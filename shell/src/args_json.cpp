// Arguments of page calls can be large (file contents, pasted documents): they are parsed by
// RapidJSON's SAX reader, which scans long strings a block at a time, straight into the
// program's JSON type, with each string copied once from the reader's buffer.
//
// RapidJSON refuses lone surrogate escapes, which JSON allows and JSON.stringify writes for a
// page string that holds one. A text that fails on one is parsed a second time, after its
// lone leading surrogate escapes are written as their three-byte form (RapidJSON itself
// writes a lone trailing one so), with such strings accepted: only then, so the common case
// costs nothing more.
#include "args_json.hpp"

// The SIMD whitespace skip reads whole aligned 16-byte blocks, which may reach past the text's
// end (never past its page): harmless, but AddressSanitizer cannot tell, so a sanitizer build
// skips whitespace a byte at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2) && !defined(__SANITIZE_ADDRESS__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include <fmt/format.h>

#include "shell/page_limits.hpp"
#include "shell/sealed_text.hpp"

namespace shell::detail {
namespace {

// UTF-8 check that, like JSON, allows U+0000 (the reader decodes "\u0000" to a NUL byte).
bool valid_utf8_with_nuls(std::string_view text) {
  while (true) {
    const auto nul = text.find('\0');
    const std::string_view part = text.substr(0, nul);
    if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

// The same check, with blocks of ASCII (the bulk of most long texts) passed sixteen bytes at a
// time; the rest goes to GLib a few KiB at a time, cut where a character starts.
bool valid_utf8(std::string_view text) {
#ifdef __SSE2__
  constexpr std::size_t BLOCK = 16;
  constexpr std::size_t STRETCH = 4096;
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (text.size() >= BLOCK) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    if (_mm_movemask_epi8(block) == 0) {
      text.remove_prefix(BLOCK);
      continue;
    }
    std::size_t end = std::min(STRETCH, text.size());
    while (end < text.size() && continuation(text[end])) ++end;
    if (!valid_utf8_with_nuls(text.substr(0, end))) return false;
    text.remove_prefix(end);
  }
#endif
  return valid_utf8_with_nuls(text);
}

class DomBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DomBuilder> {
 public:
  // keep_surrogates: the text was checked to be UTF-8, so the only bytes of a string that
  // are not UTF-8 are lone surrogates from escapes, which are kept.
  DomBuilder(bool keep_surrogates, ByteArgument bytes)
      : keep_surrogates_(keep_surrogates), byte_arg_(bytes) {}

  Json root;
  bool refused_string = false;  // a string was refused for not being UTF-8
  bool too_deep = false;        // a container was opened MAX_ARGS_DEPTH levels down
  std::string deep_key;         // then: the top-level key it lies under ("" when none)
  // The bytes argument held more than it may, or something else than bytes.
  std::optional<ArgsRefusal::Kind> bytes_refused;

  bool Null() { return !not_a_byte() && put(Json()); }
  bool Bool(bool b) { return !not_a_byte() && put(Json(b)); }
  bool Int(int i) { return in_bytes_ ? add_byte(i) : put(Json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return in_bytes_ ? add_byte(u) : put(Json(static_cast<std::uint64_t>(u))); }
  bool Int64(std::int64_t i) { return in_bytes_ ? add_byte(i) : put(Json(i)); }
  bool Uint64(std::uint64_t u) {
    return in_bytes_ ? add_byte(std::int64_t(std::min<std::uint64_t>(u, 256))) : put(Json(u));
  }
  bool Double(double d) { return !not_a_byte() && put(Json(d)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (not_a_byte() || !acceptable({s, n})) return false;
    return put(Json(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!acceptable({s, n})) return false;
    key_.assign(s, n);
    if (open_.size() == 1) top_key_ = key_;
    return true;
  }
  bool StartObject() { return !not_a_byte() && open(Json::object()); }
  bool EndObject(rapidjson::SizeType) { return end_container(); }
  bool StartArray() {
    if (not_a_byte()) return false;
    if (!byte_arg_.key.empty() && open_.size() == 1 && root.is_object() && key_ == byte_arg_.key) {
      in_bytes_ = true;
      bytes_.clear();
      return true;
    }
    return open(Json::array());
  }
  bool EndArray(rapidjson::SizeType) {
    if (!in_bytes_) return end_container();
    in_bytes_ = false;
    return put(Json::binary(std::move(bytes_)));
  }

 private:
  bool keep_surrogates_;
  ByteArgument byte_arg_;
  bool in_bytes_ = false;            // reading the bytes argument's array
  std::vector<std::uint8_t> bytes_;  // what it held so far

  // Anything else than a number 0..255 in the bytes argument ends the reading (the handlers
  // above refuse it), as does one byte more than it may hold.
  bool not_a_byte() {
    if (in_bytes_) bytes_refused = ArgsRefusal::Kind::not_bytes;
    return in_bytes_;
  }
  bool add_byte(std::int64_t n) {
    if (n < 0 || n > 255) {
      bytes_refused = ArgsRefusal::Kind::not_bytes;
      return false;
    }
    if (bytes_.size() >= byte_arg_.max) {
      bytes_refused = ArgsRefusal::Kind::too_many_bytes;
      return false;
    }
    bytes_.push_back(static_cast<std::uint8_t>(n));
    return true;
  }

  bool acceptable(std::string_view text) {
    if (keep_surrogates_ || valid_utf8(text)) return true;
    refused_string = true;
    return false;
  }

  // Containers being filled, innermost last. An open container is never moved: only it
  // grows until it is closed.
  std::vector<Json*> open_;
  std::string key_;
  std::string top_key_;  // the last key read at the outermost level

  Json* place(Json&& value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];  // a repeated key: the last value wins
    slot = std::move(value);
    return &slot;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    // Refused before the container is made: nothing deeper is ever built.
    if (open_.size() >= MAX_ARGS_DEPTH) {
      too_deep = true;
      if (root.is_object() && open_.size() > 1) deep_key = top_key_;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool end_container() {
    open_.pop_back();
    return true;
  }
};

// The code unit of a "\uXXXX" escape from its four hex digits at `p` (at least four bytes), or -1.
int hex4(const char* p) {
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = g_ascii_xdigit_value(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_lead(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_trail(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// `text` with each lone leading surrogate escape inside a string replaced by the surrogate's
// three-byte form. Everything else, a leading surrogate escape followed by a trailing one
// included, is copied as it stands.
std::string unescape_lone_leads(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\' && i + 1 < text.size()) {
      const bool unicode = text[i + 1] == 'u' && i + 6 <= text.size();
      const int unit = unicode ? hex4(text.data() + i + 2) : -1;
      if (is_lead(unit)) {
        const bool paired = i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                            is_trail(hex4(text.data() + i + 8));
        if (!paired) {
          out += static_cast<char>(0xE0 | (unit >> 12));
          out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (unit & 0x3F));
          i += 5;
          continue;
        }
      }
      // An escaped character (a quote or a backslash included) is copied with its backslash.
      out += c;
      out += text[++i];
      continue;
    }
    out += c;
  }
  return out;
}

struct ParseResult {
  std::expected<Json, ArgsRefusal> value;
  bool surrogate = false;  // refused for a lone surrogate escape (or bytes that are not UTF-8)
};

ArgsRefusal not_json() {
  return {};
}

constexpr unsigned PARSE_FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// `text` must be followed by a NUL at text[size]: the reader stops at the first NUL, and a text
// that does not end there has a NUL inside. In place (`Stream` an InsituStringStream over
// `text`), strings are decoded where they lie and copied once, into the value; otherwise each
// is copied into the reader's own buffer first.
template <unsigned FLAGS = PARSE_FLAGS, class Stream = rapidjson::StringStream, class Text = const char*>
ParseResult parse(Text text, std::size_t size, bool keep_surrogates, ByteArgument bytes) {
  DomBuilder builder(keep_surrogates, bytes);
  rapidjson::Reader reader;
  Stream stream(text);
  if (reader.Parse<FLAGS>(stream, builder).IsError()) {
    if (builder.bytes_refused)
      return {std::unexpected(ArgsRefusal{*builder.bytes_refused, std::string(bytes.key), bytes.max})};
    if (builder.too_deep)
      return {std::unexpected(ArgsRefusal{ArgsRefusal::Kind::too_deep, std::move(builder.deep_key)})};
    const bool surrogate = reader.GetParseErrorCode() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
    return {std::unexpected(not_json()), surrogate || builder.refused_string};
  }
  if (stream.Tell() != size) return {std::unexpected(not_json())};
  return {std::move(builder.root)};
}

}  // namespace

std::string refusal_text(const ArgsRefusal& refusal, std::string_view command) {
  if (refusal.kind == ArgsRefusal::Kind::not_json)
    return fmt::format("invalid args for command `{}`: not JSON", command);
  if (refusal.kind == ArgsRefusal::Kind::too_large) return args_too_large(command);
  if (refusal.kind == ArgsRefusal::Kind::too_many_bytes) return too_many_bytes(refusal.key, refusal.max);
  if (refusal.kind == ArgsRefusal::Kind::not_bytes) return not_bytes(refusal.key);
  if (refusal.kind == ArgsRefusal::Kind::busy)
    return fmt::format("{} failed: too many calls with large arguments are waiting", command);
  const std::string reason = fmt::format("nested deeper than {} levels", MAX_ARGS_DEPTH);
  if (refusal.key.empty()) return fmt::format("invalid args for command `{}`: {}", command, reason);
  return fmt::format("invalid args `{}` for command `{}`: {}", refusal.key, command, reason);
}

std::expected<Json, ArgsRefusal> parse_args(const char* text, std::size_t size, ByteArgument bytes) {
  if (text == nullptr || text[size] != '\0') return std::unexpected(not_json());
  ParseResult first = parse(text, size, false, bytes);
  if (first.value || !first.surrogate) return std::move(first.value);
  // Not UTF-8 after escapes were decoded: a lone surrogate escape, if the text itself is UTF-8.
  if (!g_utf8_validate_len(text, size, nullptr)) return std::unexpected(not_json());
  const std::string unescaped = unescape_lone_leads({text, size});
  return parse(unescaped.c_str(), unescaped.size(), true, bytes).value;
}

// A large text is read into this thread's reused buffer and parsed in place there: strings are
// decoded where they lie and copied once, into the value, and the buffer's pages are already
// there from the texts before (a copy-on-write mapping of the file took a fault for every page
// a decoded escape wrote). A text refused for a lone surrogate escape is read again, since the
// attempt in place changed the buffer.
namespace {

std::expected<Json, ArgsRefusal> parse_file_in(sealed_text::Buffer& buffer, int fd, ByteArgument bytes) {
  auto size = buffer.read(fd);
  if (!size) return std::unexpected(not_json());
  ParseResult first = parse<PARSE_FLAGS | rapidjson::kParseInsituFlag, rapidjson::InsituStringStream>(
      buffer.data(), *size, false, bytes);
  if (first.value || !first.surrogate) return std::move(first.value);
  size = buffer.read(fd);
  if (!size) return std::unexpected(not_json());
  return parse_args(buffer.data(), *size, bytes);
}

}  // namespace

std::expected<Json, ArgsRefusal> parse_args_file(int fd, ByteArgument bytes) {
  // Kept for the next text, unless this one was larger than the buffers kept.
  thread_local sealed_text::Buffer buffer;
  auto parsed = parse_file_in(buffer, fd, bytes);
  buffer.trim(sealed_text::KEPT_BUFFER_BYTES);
  return parsed;
}

std::expected<void, ArgsRefusal> attach_strings(Json& args, std::span<const StringAside> strings) {
  if (strings.empty()) return {};
  if (!args.is_object()) return std::unexpected(not_json());
  for (const StringAside& string : strings) {
    const auto slot = args.find(string.key);
    if (slot == args.end() || !slot->is_null()) return std::unexpected(not_json());
    auto text = sealed_text::read_text(string.fd.get());
    if (!text || !valid_utf8(*text)) return std::unexpected(not_json());
    *slot = std::move(*text);
  }
  return {};
}

}  // namespace shell::detail

namespace shell {

std::optional<LoneSurrogate> find_lone_surrogate(std::string_view text) {
  // UTF-8 never has 0xED followed by 0xA0..0xBF: that is the three-byte form of U+D800..U+DFFF.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    if (end - p >= 3 && static_cast<unsigned char>(p[1]) >= 0xA0) {
      return LoneSurrogate{static_cast<std::size_t>(p - begin),
                           static_cast<char16_t>(0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F))};
    }
  }
  return std::nullopt;
}

}  // namespace shell
