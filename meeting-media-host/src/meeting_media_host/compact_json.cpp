/*
 * Turns a JSON value into text without spaces by walking it recursively and appending each piece
 * to one string. Strings, keys and floats go through the `worker` functions, so they follow the
 * helper's rules and not those of the JSON library.
 */
#include "meeting_media_host/compact_json.hpp"

#include "protocol.hpp"

namespace meeting_media_host::json {
namespace {

void write(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        // The comma goes before each member except the first, so an empty object is just {}.
        if (!first) out += ',';
        first = false;
        out += worker::quote(k);
        out += ':';
        write(out, item);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      out += worker::format_number(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += worker::quote(v.get_ref<const std::string&>());
      return;
    // Null, booleans and integers end here; dump() without an indent is already compact.
    default:
      out += v.dump();
  }
}

}  // namespace

std::string compact(const nlohmann::json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace meeting_media_host::json
