// Arguments of page calls can be large (file contents, pasted documents): they are parsed by
// RapidJSON's SAX reader, which scans long strings a block at a time, straight into the
// program's JSON type, with each string copied once from the reader's buffer.
#include "args_json.hpp"

#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

namespace shell::detail {
namespace {

// UTF-8 check that, like JSON, allows U+0000 (the reader decodes "\u0000" to a NUL byte).
bool valid_utf8(std::string_view text) {
  while (true) {
    const auto nul = text.find('\0');
    const std::string_view part = text.substr(0, nul);
    if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

class DomBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DomBuilder> {
 public:
  Json root;

  bool Null() { return put(Json()); }
  bool Bool(bool b) { return put(Json(b)); }
  bool Int(int i) { return put(Json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return put(Json(static_cast<std::uint64_t>(u))); }
  bool Int64(std::int64_t i) { return put(Json(i)); }
  bool Uint64(std::uint64_t u) { return put(Json(u)); }
  bool Double(double d) { return put(Json(d)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_utf8({s, n})) return false;
    return put(Json(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_utf8({s, n})) return false;
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return open(Json::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // Containers being filled, innermost last. An open container is never moved: only it
  // grows until it is closed.
  std::vector<Json*> open_;
  std::string key_;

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
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

}  // namespace

std::optional<Json> parse_args(const char* text) {
  if (text == nullptr) return std::nullopt;
  DomBuilder builder;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text);
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  if (reader.Parse<flags>(stream, builder).IsError()) return std::nullopt;
  return std::move(builder.root);
}

std::optional<Json> parse_args_file(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return std::nullopt;
  constexpr int required = F_SEAL_SHRINK | F_SEAL_WRITE;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & required) != required) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return std::nullopt;
  const auto* text = static_cast<const char*>(map);
  std::optional<Json> parsed;
  if (text[size - 1] == '\0' && std::memchr(text, '\0', size - 1) == nullptr) parsed = parse_args(text);
  munmap(map, size);
  return parsed;
}

}  // namespace shell::detail
