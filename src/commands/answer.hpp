// A module's result as a page command's answer: the value as JSON (nothing and an empty
// optional: null), an error text as the rejection string.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/table.hpp"

namespace commands {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Outcome answer(std::expected<T, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return Answer(nullptr);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!*result) return Answer(nullptr);
    return Answer(std::move(**result));
  } else {
    return Answer(std::move(*result));
  }
}

}  // namespace commands
