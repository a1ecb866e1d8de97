// The tests' one way to wait for something that has no event to await: the condition is polled
// until it holds. The limit guards against a hang and is never a timing check, so it is generous
// enough for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` until it holds; false when it still does not at `limit`.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace test_support
