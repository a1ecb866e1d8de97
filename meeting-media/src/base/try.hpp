// TRY: the one way the helper passes a failure up. `TRY(f())` is the value of `f()`'s result
// (nothing for `Result<void>`), or returns its error from the enclosing function at once;
// `TRY_CONTEXT(f(), "Doing x")` returns the error with that context message put over it (see
// `mm::Error::context`). Works for any `std::expected` whose error the caller's result can
// take. g++ statement expressions: the argument is a call returning its result by value.
#pragma once

#include <expected>
#include <utility>

#include "base/error.hpp"

#define TRY(expr)                                                             \
  ({                                                                          \
    auto try_result_ = (expr);                                                \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    *std::move(try_result_);                                                  \
  })

#define TRY_CONTEXT(expr, outer)                                                  \
  ({                                                                              \
    auto try_result_ = (expr);                                                    \
    if (!try_result_) return std::unexpected(try_result_.error().context(outer)); \
    *std::move(try_result_);                                                      \
  })
