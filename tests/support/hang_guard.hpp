// How long a test waits for what must come before it concludes that it never will; also the
// bound of waits in the tests' helper programs, which have no test framework.
#pragma once

#include <chrono>

namespace test_support {

inline constexpr std::chrono::milliseconds HANG_GUARD = std::chrono::minutes(5);

}  // namespace test_support
