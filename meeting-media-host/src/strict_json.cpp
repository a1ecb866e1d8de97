/*
 * Parses JSON text into a tree through parser events, so that duplicate keys can be refused while
 * the tree grows. The builder keeps a stack of the containers still open and attaches a new value
 * to the innermost one. Callers then pick out members as pointers into that tree and read them
 * through typed accessors that do not convert between kinds, except that number() accepts
 * integers. Writing goes the other way, recursively, into one string.
 */
#include "strict_json.hpp"

#include "protocol.hpp"

namespace meeting_media_host::json {
namespace {

// Builds the value from parser events, refusing a key that its object already holds.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(nlohmann::json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  // Returning false aborts the whole parse. Checking here, before the value arrives, is what stops
  // a later duplicate from overwriting the first.
  bool key(string_t& k) override {
    auto* top = stack_.back();
    if (top->contains(k)) return false;
    // One slot is enough for nested objects: place() uses the key as soon as its value starts,
    // before an inner key can replace it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Returns the value's address inside the tree. Addresses on the stack stay valid because a
  // parent gains no further element while its child is open, so its storage does not move.
  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    auto* top = stack_.back();
    if (top->is_object()) return &((*top)[key_] = std::move(v));
    top->push_back(std::move(v));
    return &top->back();
  }
  bool put(nlohmann::json v) {
    place(std::move(v));
    return true;
  }
  // The container is placed empty and filled through the pointer pushed here; the matching end
  // event pops it.
  bool open(nlohmann::json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }

  nlohmann::json& root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

void write(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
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
    // Null, booleans and integers need no special form.
    default:
      out += v.dump();
  }
}

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
  // The reader stops at a NUL byte and skips a leading byte-order mark; neither belongs in a
  // lone JSON value.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  nlohmann::json root;
  Builder builder(root);
  // An exception while parsing or building counts as invalid input, and the partial root is
  // discarded.
  try {
    // The final `true` makes the parser refuse anything but white space after the value.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   true))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

// The result has one slot per name, in the order of `names`. Its pointers refer into `value`,
// which must outlive them.
std::optional<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                          std::initializer_list<std::string_view> names) {
  std::vector<const nlohmann::json*> out(names.size(), nullptr);
  if (value.is_object()) {
    std::size_t i = 0;
    for (auto name : names) {
      auto it = value.find(std::string(name));
      if (it != value.end()) out[i] = &*it;
      ++i;
    }
    return out;
  }
  // A shorter array leaves the trailing slots null, so callers must test them; a longer one is
  // refused.
  if (value.is_array() && value.size() <= names.size()) {
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  return std::nullopt;
}

// The kind decides, not the value: 5 is read, while 5.0 and -5 are refused.
std::optional<std::uint64_t> u64(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<std::uint16_t> u16(const nlohmann::json& value) {
  auto v = u64(value);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// Accepts integers too; beyond 2^53 the conversion to double may round.
std::optional<double> number(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// [null, 0.5] gives {0.0, 0.5}; the length must be exactly two.
std::optional<std::array<double, 2>> levels(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  std::array<double, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (value[i].is_null()) continue;
    auto n = number(value[i]);
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

std::string compact(const nlohmann::json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace meeting_media_host::json
