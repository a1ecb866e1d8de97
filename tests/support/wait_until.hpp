// The tests' one way to wait for something that has no event to await: the condition is polled
// until it holds. The limit guards against a hang and is never a timing check: HANG_GUARD, which a
// machine at any load meets, is the default (CTest's own limit for a whole test is the last guard).
//
// A test has one hang guard: once a wait with the guard's limit has run out, every later wait of
// the same test looks once and returns. What the test expected next would not come either, and a
// missed event then costs one guard, never a CTest time-out that hides which expectation failed.
// A wait given a shorter limit on purpose (a retry loop, a check that something stays away) may
// run out without that.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/hang_guard.hpp"

namespace test_support {

namespace detail {
// The test whose hang guard ran out, if any: its GoogleTest record, compared by address only.
inline std::atomic<const ::testing::TestInfo*> guard_spent_in{nullptr};
}  // namespace detail

// Whether a wait with the hang guard's limit has run out in the test that runs now.
inline bool hang_guard_spent() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test != nullptr && detail::guard_spent_in.load() == test;
}

// Polls `condition` until it holds; false when it still does not at `limit`, or at once when the
// test's hang guard was spent already.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = HANG_GUARD) {
  if (hang_guard_spent()) return condition();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (condition()) return true;
  if (limit >= HANG_GUARD) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    detail::guard_spent_in.store(test);
    ADD_FAILURE() << "waited " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                  << " s for what never came: the test's later waits look once and return";
  }
  return false;
}

}  // namespace test_support
