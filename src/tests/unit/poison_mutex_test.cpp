// The poison-aware lock: a holder that leaves by an exception poisons it; the next recovering
// lock warns once, keeps the data as it was left and clears the mark.
#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/logging.hpp"
#include "capture.hpp"
#include "support/scoped_env.hpp"

namespace {

using unit::capture;

TEST(PoisonMutex, HolderLeavingByAnExceptionPoisonsIt) {
  panic_guard::Mutex<int> shared(1);
  try {
    // The guard lives inside the try block, so unwinding destroys it while the exception is still
    // in flight. That is what sets this exit apart from a normal one.
    auto guard = panic_guard::lock_recovered(shared, "holder");
    *guard = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.is_poisoned());
  // Plain lock() still hands over the guard of a poisoned mutex and reports the mark beside it.
  // The 2 written before the throw is not rolled back to 1.
  auto [guard, was_poisoned] = shared.lock();
  EXPECT_TRUE(was_poisoned);
  EXPECT_EQ(*guard, 2);
}

TEST(PoisonMutex, HolderLeavingNormallyLeavesItClean) {
  panic_guard::Mutex<int> shared(1);
  { *panic_guard::lock_recovered(shared, "holder") = 2; }
  EXPECT_FALSE(shared.is_poisoned());
  // The result stays alive to the end of the test, so the later try_lock() meets a lock that is
  // really held.
  auto held = shared.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, 2);
  EXPECT_FALSE(shared.try_lock()) << "a held lock is not free";
}

TEST(PoisonMutex, PoisonedMutexWarnsOnceThenNotAgain) {
  test_support::ScopedEnv level("TOVRANE_LOG", "warn");
  logging::install();
  panic_guard::Mutex<std::vector<int>> shared;
  try {
    auto guard = panic_guard::lock_recovered(shared, "first holder");
    guard->push_back(1);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(shared.is_poisoned());

  // The guard is local to the lambda, so the lock is free again before the second capture takes
  // it.
  auto first = capture([&] {
    auto guard = panic_guard::lock_recovered(shared, "store app handle");
    EXPECT_EQ(*guard, std::vector<int>{1}) << "data left as the failed holder left it";
    guard->push_back(2);
  });
  EXPECT_NE(
      first.err.find(
          "tovrane::panic_guard] [panic_guard] Mutex poisoned during store app handle; recovering inner state to keep the app responsive."),
      std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("warn"), std::string::npos);

  auto second = capture([&] {
    auto guard = panic_guard::lock_recovered(shared, "store app handle");
    // One element came from the failed holder and one from the first recovery.
    EXPECT_EQ(guard->size(), 2u);
  });
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(shared.is_poisoned());
}

}  // namespace
