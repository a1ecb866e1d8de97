// Argument decoding of page commands: each argument is looked up by its key and checked
// against its type, in table order; the first failure names the key, the command and why.

#include <fmt/format.h>

#include "commands/table.hpp"
#include "shell/app.hpp"
#include "shell/page_limits.hpp"

namespace commands {
namespace {

using json = nlohmann::json;

// A string as JSON text, a lone surrogate written as the escape the page sent for it.
std::string string_text(std::string_view text) {
  // dump puts quotes around the text, and substr removes them so that the parts can be joined. The
  // replace handler matters because dump throws on ill-formed UTF-8 by default.
  const auto json_text = [](std::string_view part) {
    const std::string dumped = json(std::string(part)).dump(-1, ' ', false, json::error_handler_t::replace);
    return dumped.substr(1, dumped.size() - 2);
  };
  std::string out = "\"";
  while (const auto lone = shell::find_lone_surrogate(text)) {
    out += json_text(text.substr(0, lone->offset));
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(lone->unit));
    text.remove_prefix(lone->offset + 3);
  }
  return out + json_text(text) + "\"";
}

// How an unexpected JSON value is named in a reason.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      // Written by the JSON library, which keeps the fraction: 2.0 reads `2.0` and is not mistaken
      // for an integer.
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      // The page's text, as much of it as a refusal shows.
      return fmt::format("string {}", string_text(shell::shown(v.get_ref<const std::string&>())));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    default:
      return "value";
  }
}

// For example, a null given for a text reads "invalid type: null, expected a string".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// A string that holds a lone surrogate (which a page can send, see shell::find_lone_surrogate)
// is no text: the reason, or an empty text for any other string.
std::string lone_surrogate(std::string_view text, std::string_view expected) {
  const auto lone = shell::find_lone_surrogate(text);
  if (!lone) return {};
  return fmt::format("invalid value: string with a lone surrogate U+{:04X}, expected {}",
                     static_cast<unsigned>(lone->unit), expected);
}

// The same for every string of a value, keys included.
std::string lone_surrogate_within(const json& v, std::string_view expected) {
  // Recurses through objects and arrays and stops at the first hit; numbers, booleans and null
  // fall through to the empty text.
  if (v.is_string()) return lone_surrogate(v.get_ref<const std::string&>(), expected);
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      if (std::string reason = lone_surrogate(key, expected); !reason.empty()) return reason;
      if (std::string reason = lone_surrogate_within(item, expected); !reason.empty()) return reason;
    }
  } else if (v.is_array()) {
    for (const json& item : v) {
      if (std::string reason = lone_surrogate_within(item, expected); !reason.empty()) return reason;
    }
  }
  return {};
}

// The reason a value does not fit its type, or an empty text when it fits.
std::string check(const json& v, ArgType type) {
  // An optional type shares the case of its required form because decode_args has already dealt
  // with missing and null values; a null that gets here is a wrong type, except for `any`.
  switch (type) {
    case ArgType::text:
    case ArgType::opt_text:
      if (!v.is_string()) return invalid_type(v, "a string");
      return lone_surrogate(v.get_ref<const std::string&>(), "a string");
    case ArgType::boolean:
    case ArgType::opt_bool:
      return v.is_boolean() ? std::string() : invalid_type(v, "a boolean");
    case ArgType::u64:
      if (v.is_number_unsigned()) return {};
      // A non-negative number may also be stored as signed, so its value decides: 5 passes and -1
      // is an invalid value, while 1.0 is an invalid type.
      if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return {};
        return fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>());
      }
      return invalid_type(v, "u64");
    case ArgType::opt_text_list:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const json& item : v) {
        if (!item.is_string()) return invalid_type(item, "a string");
        if (std::string reason = lone_surrogate_within(item, "a string"); !reason.empty()) return reason;
      }
      return {};
    case ArgType::opt_text_map:
      if (!v.is_object()) return invalid_type(v, "a map");
      for (const auto& [key, item] : v.items()) {
        // Keys are examined as well as values, since opt_text_map hands both on as text.
        if (std::string reason = lone_surrogate(key, "a string"); !reason.empty()) return reason;
        if (!item.is_string()) return invalid_type(item, "a string");
        if (std::string reason = lone_surrogate_within(item, "a string"); !reason.empty()) return reason;
      }
      return {};
    case ArgType::any:
      return lone_surrogate_within(v, "any valid JSON value");
  }
  return "unknown argument type";
}

std::string too_long(std::size_t size, std::size_t max) {
  return fmt::format("invalid length {}, expected a string of at most {} bytes", size, max);
}

std::string too_many(std::size_t size, std::string_view what) {
  return fmt::format("invalid length {}, expected {} of at most {} entries", size, what,
                     shell::MAX_LIST_ITEMS);
}

// Whether the texts and keys of `v`, with one byte for every value, hold more than `budget`
// bytes; counted only until the budget is spent, and only as deep as the argument reader let
// the value be built.
bool over_budget(const json& v, std::size_t& budget) {
  // Compares before subtracting, so the unsigned budget cannot wrap; spending it exactly is
  // allowed. The budget is taken by reference and shared by the whole recursion.
  const auto spend = [&budget](std::size_t bytes) {
    if (bytes > budget) return true;
    budget -= bytes;
    return false;
  };
  // The charge per value bounds what holds no text, such as a long array of nulls. {"ab":"cdef"}
  // costs 1 for the map, 2 for the key, 1 for the string and 4 for its text: 8 in all, so a budget
  // of 8 suffices and 7 does not.
  if (spend(1)) return true;
  if (v.is_string()) return spend(v.get_ref<const std::string&>().size());
  if (v.is_object()) {
    for (const auto& [key, item] : v.items())
      if (spend(key.size()) || over_budget(item, budget)) return true;
  } else if (v.is_array()) {
    for (const json& item : v)
      if (over_budget(item, budget)) return true;
  }
  return false;
}

// The reason a value holds more than its argument's bound, or an empty text. Judged by sizes
// alone, before any other look at the value.
std::string over_bound(const json& v, const ArgSpec& spec) {
  // An item that is no string passes here, as do the wrong containers below; check refuses them
  // afterwards by type. Sizes are bytes of UTF-8, not characters.
  const auto text_over = [&](const json& item, std::size_t max) {
    return item.is_string() && item.get_ref<const std::string&>().size() > max
               ? too_long(item.get_ref<const std::string&>().size(), max)
               : std::string();
  };
  switch (spec.type) {
    case ArgType::text:
    case ArgType::opt_text:
      return text_over(v, spec.max);
    case ArgType::opt_text_list:
      if (!v.is_array()) return {};
      // The count is tested before the items are walked, so an oversized list is refused without a
      // look at its contents.
      if (v.size() > shell::MAX_LIST_ITEMS) return too_many(v.size(), "a sequence");
      for (const json& item : v)
        if (std::string reason = text_over(item, spec.max); !reason.empty()) return reason;
      return {};
    case ArgType::opt_text_map:
      if (!v.is_object()) return {};
      if (v.size() > shell::MAX_LIST_ITEMS) return too_many(v.size(), "a map");
      for (const auto& [key, item] : v.items()) {
        // Keys have their own bound; spec.max applies to the values.
        if (key.size() > shell::MAX_ID_BYTES) return too_long(key.size(), shell::MAX_ID_BYTES);
        if (std::string reason = text_over(item, spec.max); !reason.empty()) return reason;
      }
      return {};
    case ArgType::any: {
      // A copy, because over_budget uses up what it is given while the message needs the full
      // limit.
      std::size_t budget = spec.max;
      return over_budget(v, budget)
                 ? fmt::format("invalid length: its texts and keys hold more than {} bytes", spec.max)
                 : std::string();
    }
    // Booleans and integers have a fixed size, so there is nothing to bound.
    default:
      return {};
  }
}

// For these types a missing key and an explicit null both become a null slot, which the opt_
// accessors return as nullopt.
bool optional_type(ArgType type) {
  return type == ArgType::opt_text || type == ArgType::opt_bool || type == ArgType::opt_text_list ||
         type == ArgType::opt_text_map;
}

}  // namespace

// Fills slots[i] with a pointer to the value of the row's i-th argument. `slots` needs room for
// every argument of the row, and both it and `args` must outlive the returned Args, which copies
// no values.
std::expected<Args, std::string> decode_args(const Row& row, const json& args, std::span<const json*> slots) {
  const auto specs = row.args();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ArgSpec& spec = specs[i];
    const json* value = nullptr;
    // When `args` is no object, each key counts as missing: optional ones become null slots and
    // the first required one fails.
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (optional_type(spec.type)) {
        slots[i] = nullptr;
        continue;
      }
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", spec.key,
                      row.name, row.name, spec.key));
    }
    if (value->is_null() && optional_type(spec.type)) {
      slots[i] = nullptr;
      continue;
    }
    if (value->is_binary()) {
      return std::unexpected(fmt::format(
          "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
          spec.key, row.name, row.name, spec.key));
    }
    // The size comes first, so an oversized value is refused before its text is searched for
    // surrogates or quoted in a reason.
    std::string reason = over_bound(*value, spec);
    if (reason.empty()) reason = check(*value, spec.type);
    if (!reason.empty()) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", spec.key, row.name, reason));
    }
    slots[i] = value;
  }
  // Limited to the row's own arguments, since `slots` may be longer and its other entries are not
  // set here.
  return Args(std::span<const json* const>(slots.data(), specs.size()));
}

// The accessors do not test the type again: the index must be that of an argument the table
// declares with the matching type. The view points into the decoded JSON and lives as long as that
// does.
std::string_view Args::text(std::size_t i) const {
  return slots_[i]->get_ref<const std::string&>();
}

bool Args::boolean(std::size_t i) const {
  return slots_[i]->get<bool>();
}

std::uint64_t Args::u64(std::size_t i) const {
  // Converts a number stored as signed too; check has already refused negative ones.
  return slots_[i]->get<std::uint64_t>();
}

std::optional<std::string_view> Args::opt_text(std::size_t i) const {
  if (slots_[i] == nullptr) return std::nullopt;
  return std::string_view(slots_[i]->get_ref<const std::string&>());
}

std::optional<bool> Args::opt_bool(std::size_t i) const {
  if (slots_[i] == nullptr) return std::nullopt;
  return slots_[i]->get<bool>();
}

std::optional<std::vector<std::string>> Args::opt_text_list(std::size_t i) const {
  if (slots_[i] == nullptr) return std::nullopt;
  // Copies the strings, so the result does not depend on the JSON, unlike the views from text and
  // opt_text.
  return slots_[i]->get<std::vector<std::string>>();
}

std::optional<std::vector<std::pair<std::string, std::string>>> Args::opt_text_map(std::size_t i) const {
  if (slots_[i] == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  // Pairs come in key order, not in the order the page sent them, because this JSON type keeps its
  // objects sorted.
  for (const auto& [key, value] : slots_[i]->items()) out.emplace_back(key, value.get<std::string>());
  return out;
}

// The slot is set even when the page sent null, since `any` is not an optional type; null then
// arrives as a JSON value.
const json& Args::any(std::size_t i) const {
  return *slots_[i];
}

// Writes the bytes as an array of numbers, e.g. 0 and 255 as [0,255]; widening each one stores it
// as an unsigned integer.
Answer bytes_json(std::span<const std::uint8_t> bytes) {
  Answer out = Answer::array();
  auto& arr = out.get_ref<Answer::array_t&>();
  arr.reserve(bytes.size());
  for (std::uint8_t b : bytes) arr.emplace_back(static_cast<std::uint64_t>(b));
  return out;
}

}  // namespace commands
