// TRY(expr): the one way an error is passed up. `expr` yields a std::expected; on an error the
// enclosing function returns std::unexpected(that error) (converted to its own error type), on
// success the expression's value is the expected's value (nothing for std::expected<void, E>).
//
//   std::expected<Config, std::string> load() {
//     auto text = TRY(read_file(path));
//     TRY(check(text));
//     return parse(text);
//   }
//
// A GNU statement expression: g++ is the only compiler this program is built with.
#pragma once

#include <expected>
#include <utility>

#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
