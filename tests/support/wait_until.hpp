// The tests' one way to wait for something that has no event to await: the condition is polled
// until it holds. The limit guards against a hang and is never a timing check: HANG_GUARD, which a
// machine at any load meets, is the default (CTest's own limit for a whole test is the last guard).
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits for what must come before it concludes that it never will.
inline constexpr std::chrono::milliseconds HANG_GUARD = std::chrono::minutes(5);

// Polls `condition` until it holds; false when it still does not at `limit`.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = HANG_GUARD) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace test_support
