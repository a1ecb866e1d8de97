// The helper passes a failure up with `TRY(f())` (common/try.hpp); `TRY_CONTEXT(f(), "Doing x")`
// returns the error with that context message put over it (see `mm::Error::context`).
// g++ statement expressions: the argument is a call returning its result by value.
#pragma once

#include <expected>
#include <utility>

#include "base/error.hpp"
#include "common/try.hpp"

#define TRY_CONTEXT(expr, outer)                                                  \
  ({                                                                              \
    auto try_result_ = (expr);                                                    \
    if (!try_result_) return std::unexpected(try_result_.error().context(outer)); \
    *std::move(try_result_);                                                      \
  })
