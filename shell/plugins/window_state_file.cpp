/*
 * Turns the text of the saved file into filtered JSON records, and records back into size-limited
 * text. Loading reads, parses and then filters, so a caller can take any integer it finds as an
 * int without a range check. Encoding neither filters nor writes; the caller puts the returned
 * text in place. No state is kept between calls.
 */
#include "window_state_file.hpp"

#include <climits>

#include <fmt/format.h>

#include "shell/internal/plugin_util.hpp"

namespace shell::plugins {

namespace {

constexpr const char* INTEGER_KEYS[] = {"width", "height", "x", "y"};
constexpr const char* FLAG_KEYS[] = {"maximized", "fullscreen", "visible", "decorated"};

bool is_size(std::string_view key) {
  return key == "width" || key == "height";
}

// Invalid UTF-8 in a label is replaced; the default handler would throw from dump().
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json known_window_states(const Json& parsed) {
  Json states = Json::object();
  if (!parsed.is_object()) return states;
  for (const auto& [label, value] : parsed.items()) {
    if (!value.is_object()) continue;
    Json record = Json::object();
    for (const char* key : INTEGER_KEYS) {
      const auto it = value.find(key);
      if (it == value.end()) continue;
      long long number = 0;
      // is_number_integer() is also true for unsigned values, so this test comes first. Cast
      // unchecked, 18446744073709551615 would turn into -1 and pass as an "x".
      if (it->is_number_unsigned()) {
        if (it->get<unsigned long long>() > static_cast<unsigned long long>(INT_MAX)) continue;
        number = static_cast<long long>(it->get<unsigned long long>());
      } else if (it->is_number_integer()) {
        number = it->get<long long>();
      } else {
        continue;
      }
      // A width of 0 is dropped, while an x of -5 stays.
      if (number > INT_MAX || number < (is_size(key) ? 1 : INT_MIN)) continue;
      record[key] = number;
    }
    for (const char* key : FLAG_KEYS) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_boolean()) record[key] = it->get<bool>();
    }
    if (!record.empty()) states[label] = std::move(record);
  }
  return states;
}

std::expected<Json, std::string> load_window_states(const std::string& path) {
  auto text = read_small_file(path, WINDOW_STATE_MAX_BYTES);
  if (!text) {
    if (text.error().missing) return Json::object();
    return std::unexpected(text.error().message);
  }
  // With exceptions off, a syntax error gives a discarded value, which is no object and so is
  // refused below.
  const Json parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return std::unexpected(std::string("it does not hold a JSON object"));
  return known_window_states(parsed);
}

std::expected<std::string, std::string> encode_window_states(const Json& states,
                                                             const std::set<std::string>& live) {
  std::string text = compact(states);
  if (text.size() <= WINDOW_STATE_MAX_BYTES) return text;
  // Only this copy is trimmed: `states` still holds the closed windows' records.
  Json kept = Json::object();
  for (const auto& [label, record] : states.items()) {
    if (live.contains(label)) kept[label] = record;
  }
  text = compact(kept);
  if (text.size() <= WINDOW_STATE_MAX_BYTES) return text;
  return std::unexpected(fmt::format("the state of the open windows would take {} bytes, more than {}",
                                     text.size(), WINDOW_STATE_MAX_BYTES));
}

}  // namespace shell::plugins
