/*
 * Turns JSON text into a value tree while refusing repeated keys. The library's SAX parser sends
 * events to a handler that attaches each value to the innermost open container; a handler that
 * returns false stops the parse, and the message held in `error` becomes the failure.
 */
#include "archive/strict_json.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace archive {
namespace {

using nlohmann::json;

// Builds a JSON value from SAX events, refusing a key given twice in one object.
class StrictDom : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error = "invalid JSON";

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return enter(json::object()); }
  bool start_array(std::size_t) override { return enter(json::array()); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& k) override {
    // The key event comes before its value, so the object holds only earlier keys: in
    // {"a":1,"a":2} the second `a` is found here and parsing stops.
    if (stack_.back()->contains(k)) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Returns the stored value's address, which `enter` pushes for containers. Those pointers stay
  // valid because an array gets no further element, and so cannot reallocate, while a child is
  // open.
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    top[key_] = std::move(value);
    return &top[key_];
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool enter(json value) {
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool leave() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  // One key is enough for any nesting: a nested container is stored under it before its own keys
  // overwrite it.
  std::string key_;
};

}  // namespace

mm::Result<json> parse_strict_json(std::string_view text) {
  StrictDom dom;
  bool ok = false;
  try {
    // The final `true` also refuses text after the value, such as `1 2`.
    ok = json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return mm::fail(e.what());
  }
  if (!ok) return mm::fail(dom.error);
  return std::move(dom.root);
}

}  // namespace archive
