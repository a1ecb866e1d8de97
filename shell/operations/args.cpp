// Strict reading of an operation's arguments.
#include <limits>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/try.hpp"

namespace shell::detail {

// Finds the value every other reader in the file starts from. Arguments that are not an object, an
// absent key and an explicit null all give a null pointer, so a page that sends `{"title": null}`
// is treated as one that left the title out. The pointer leads into `args_` and is good only as
// long as that is.
const Json* OpArgs::raw(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() || it->is_null() ? nullptr : &*it;
}

// Takes only a JSON string; a number or boolean is refused, not converted. This overload sets no
// length limit, so the bounded one below measures first and then comes here.
std::expected<std::string, std::string> OpArgs::text(std::string_view key) const {
  const Json* v = raw(key);
  if (v == nullptr) return std::unexpected(fmt::format("invalid args: missing `{}`", key));
  if (!v->is_string()) return std::unexpected(fmt::format("invalid args: `{}` must be text", key));
  auto s = v->get<std::string>();
  // A lone surrogate is half of a UTF-16 pair, which a JavaScript string can hold but which has no
  // valid UTF-8 form, so the text is refused before an operation sees it.
  if (find_lone_surrogate(s))
    return std::unexpected(fmt::format("invalid args: `{}` is not valid Unicode", key));
  return s;
}

namespace {

// Gives `path_list` the same wording that `path` gets through the bounded `text`.
std::string too_long_path(std::string_view key) {
  return text_too_long(key, MAX_PATH_BYTES);
}

}  // namespace

std::expected<std::string, std::string> OpArgs::text(std::string_view key, std::size_t max) const {
  // Judged by its length before it is copied or read.
  if (const Json* v = raw(key);
      v != nullptr && v->is_string() && v->get_ref<const std::string&>().size() > max)
    return std::unexpected(text_too_long(key, max));
  // A missing or non-text value passes the length test untouched and gets its error here.
  return text(key);
}

std::expected<std::optional<std::string>, std::string> OpArgs::opt_text(std::string_view key,
                                                                        std::size_t max) const {
  // Only absence or null gives none. A value of the wrong type or length still fails, so a page's
  // mistake is not taken for an omitted option.
  if (raw(key) == nullptr) return std::nullopt;
  return text(key, max);
}

std::expected<std::string, std::string> OpArgs::path(std::string_view key) const {
  return text(key, MAX_PATH_BYTES);
}

std::expected<std::optional<std::string>, std::string> OpArgs::opt_path(std::string_view key) const {
  if (raw(key) == nullptr) return std::nullopt;
  return path(key);
}

// Bounds the paths together, not singly. Each counts its length plus one, and the limit has the
// same one added, so a single path of exactly MAX_PATH_BYTES passes while two paths share that
// room less one byte. Items that are not text are skipped in the sum, because `text_list` refuses
// them afterwards.
std::expected<std::vector<std::string>, std::string> OpArgs::path_list(std::string_view key) const {
  const Json* v = raw(key);
  std::size_t total = 0;
  if (v != nullptr && v->is_array())
    for (const Json& item : *v)
      if (item.is_string() && (total += item.get_ref<const std::string&>().size() + 1) > MAX_PATH_BYTES + 1)
        return std::unexpected(too_long_path(key));
  return text_list(key);
}

// Absent means false, unlike `text` and `integer`, where a missing value is an error.
std::expected<bool, std::string> OpArgs::boolean(std::string_view key) const {
  const Json* v = raw(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return std::unexpected(fmt::format("invalid args: `{}` must be a boolean", key));
  return v->get<bool>();
}

std::expected<std::int64_t, std::string> OpArgs::integer(std::string_view key, std::int64_t min,
                                                         std::int64_t max) const {
  const Json* v = raw(key);
  if (v == nullptr) return std::unexpected(fmt::format("invalid args: missing `{}`", key));
  std::int64_t n = 0;
  if (v->is_number_integer()) {
    // Tested before the signed read, which would wrap: 9223372036854775808 would turn into the
    // lowest negative number and could then pass a range with a low `min`.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("invalid args: `{}` must lie within {}..{}", key, min, max));
    n = v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    // Pages send whole numbers as JavaScript numbers; a fraction is refused, not rounded.
    const double d = v->get<double>();
    // The cast drops the fraction, so comparing it with the original finds one: 3.0 gives 3 and
    // passes, 3.5 gives 3 and is refused.
    if (d != static_cast<double>(static_cast<std::int64_t>(d)) || d < double(min) || d > double(max))
      return std::unexpected(
          fmt::format("invalid args: `{}` must be a whole number within {}..{}", key, min, max));
    n = static_cast<std::int64_t>(d);
  } else {
    return std::unexpected(fmt::format("invalid args: `{}` must be a number", key));
  }
  if (n < min || n > max)
    return std::unexpected(fmt::format("invalid args: `{}` must lie within {}..{}", key, min, max));
  return n;
}

std::expected<std::optional<std::int64_t>, std::string> OpArgs::opt_integer(std::string_view key,
                                                                            std::int64_t min,
                                                                            std::int64_t max) const {
  if (raw(key) == nullptr) return std::nullopt;
  return integer(key, min, max);
}

// Accepts two forms, a binary value or an array of numbers, and returns both as a string used as a
// plain byte container. `max` counts bytes in either form and is tested before anything is copied.
std::expected<std::string, std::string> OpArgs::bytes(std::string_view key, std::size_t max) const {
  const Json* v = raw(key);
  if (v == nullptr) return std::unexpected(fmt::format("invalid args: missing `{}`", key));
  if (v->is_binary()) {
    // Kept as bytes while the call waited, already checked.
    const auto& bytes = v->get_binary();
    if (bytes.size() > max) return std::unexpected(too_many_bytes(key, max));
    return std::string(bytes.begin(), bytes.end());
  }
  if (!v->is_array()) return std::unexpected(not_bytes(key));
  if (v->size() > max) return std::unexpected(too_many_bytes(key, max));
  std::string out;
  out.reserve(v->size());
  for (const Json& b : *v) {
    // The integer test comes first, since reading a value of another type as a number could throw.
    // A single bad element, such as 256 or 1.5, refuses the whole list.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return std::unexpected(not_bytes(key));
    out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

// One item that is not valid text refuses the whole list; an empty array is accepted and gives an
// empty vector.
std::expected<std::vector<std::string>, std::string> OpArgs::text_list(std::string_view key) const {
  const Json* v = raw(key);
  if (v == nullptr) return std::unexpected(fmt::format("invalid args: missing `{}`", key));
  if (!v->is_array()) return std::unexpected(fmt::format("invalid args: `{}` must be a list of text", key));
  std::vector<std::string> out;
  for (const Json& item : *v) {
    if (!item.is_string() || find_lone_surrogate(item.get_ref<const std::string&>()))
      return std::unexpected(fmt::format("invalid args: `{}` must be a list of text", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The range 1 to 4294967295 makes the narrowing cast lossless, and 0 is refused as an id.
std::expected<std::uint32_t, std::string> OpArgs::resource_id() const {
  return static_cast<std::uint32_t>(TRY(integer("rid", 1, std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace shell::detail
