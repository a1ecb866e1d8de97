/*
 * Parses JSON text into a value under stricter rules than the library's own, then offers typed
 * reads of the result. parse screens the raw text first and feeds the rest through Builder, which
 * grows the tree from parser events and stops at a repeated key. Decoders next call members to
 * find a record's fields, and the number readers to check kind and range. A refusal comes back as
 * an empty or error result, not as an exception.
 */
#include "strict_json.hpp"

#include <fmt/format.h>

namespace strict_json {
namespace {

using nlohmann::json;

// Builds the value from parser events, refusing a key that its object already holds.
class Builder : public nlohmann::json_sax<json> {
 public:
  json root;
  // What parse reports unless key or parse_error puts something more exact here.
  std::string error = "invalid JSON";

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  // A key event comes only directly inside an object, so the top of the stack is that object.
  // Returning false makes the parser stop.
  bool key(string_t& k) override {
    if (stack_.back()->contains(k)) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Stores the value where it belongs and returns its address in the tree, which open keeps on the
  // stack. The addresses stay valid because a parent gains no new member while a child is open, so
  // its storage does not move under the child.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = stack_.back();
    // key_ is used up as the value is placed, before a nested object can overwrite it with keys of
    // its own.
    if (top->is_object()) return &((*top)[key_] = std::move(v));
    top->push_back(std::move(v));
    return &top->back();
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

std::expected<json, std::string> parse(std::string_view text) {
  // The reader skips a leading byte-order mark and takes a NUL byte for the end of its input;
  // neither is white space, so neither belongs around a lone value.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("byte-order mark before the JSON value"));
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("NUL byte in the JSON text"));
  Builder builder;
  try {
    // The last argument asks for the end of the text after the value, so "1 2" is refused.
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true))
      return std::unexpected(std::move(builder.error));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::move(builder.root);
}

// The pointers refer into `value`, which must outlive them. For names pts_ns and pcm, the array
// [5] gives a pointer to 5 and then null.
std::optional<std::vector<const json*>> members(const json& value,
                                                std::initializer_list<std::string_view> names) {
  std::vector<const json*> out(names.size(), nullptr);
  if (value.is_object()) {
    std::size_t i = 0;
    for (auto name : names) {
      auto it = value.find(std::string(name));
      if (it != value.end()) out[i] = &*it;
      ++i;
    }
    return out;
  }
  if (value.is_array() && value.size() <= names.size()) {
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  return std::nullopt;
}

// Goes by the stored kind, not the amount: 1.0 is a float and -1 is signed, so both are refused.
std::optional<std::uint64_t> u64(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<std::uint16_t> u16(const json& value) {
  auto v = u64(value);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<double> number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<std::array<double, 2>> levels(const json& value) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  std::array<double, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    // Skipping a null leaves the 0.0 already there, so [null,0.5] reads as 0.0 and 0.5.
    if (value[i].is_null()) continue;
    auto n = number(value[i]);
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

}  // namespace strict_json
