/*
 * Checks that threads start with the name and stack asked for, that the shared pool grows and
 * reuses its threads, that serial tasks keep their order, and that the meeting owner copes when no
 * thread can start. Work on another thread reports through locals captured by reference, so a test
 * joins, or waits on a future or condition variable, before it reads them. The pool, the owner
 * epoch and the pre-warm counter belong to the whole process; tests therefore compare them with a
 * value read beforehand, not with a fixed number.
 */
#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "capture.hpp"
#include "meeting_audio_commands/prewarm.hpp"
#include "meeting_audio_commands/startup_and_exit.hpp"
#include "support/scoped_env.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// Waits until `count` parties have arrived (or the time-out passed); true when all did.
class Gate {
 public:
  // The count is never refilled, so a Gate serves one round: once it is at zero, later arrivals
  // pass at once.
  explicit Gate(int count) : remaining_(count) {}
  bool arrive_and_wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The last party takes the count to zero and wakes the others; its own wait below tests the
    // predicate first and returns true without sleeping.
    if (--remaining_ <= 0) cv_.notify_all();
    return cv_.wait_for(lock, timeout, [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

TEST(Threads, SpawnedThreadCarriesItsNameAndRequestedStack) {
  std::string name;
  std::size_t stack = 0;
  auto handle = threads::spawn_thread("context builder",
                                      [&] {
                                        name = threads::current_thread_name();
                                        // The attributes are read from inside the running thread,
                                        // so they show the stack it really got rather than the one
                                        // requested.
                                        pthread_attr_t attr;
                                        pthread_getattr_np(pthread_self(), &attr);
                                        pthread_attr_getstacksize(&attr, &stack);
                                        pthread_attr_destroy(&attr);
                                      },
                                      {.stack_size = 8u << 20});
  ASSERT_TRUE(handle);
  // The join orders the thread's writes to name and stack before the reads below.
  EXPECT_TRUE(handle->join());
  EXPECT_EQ(name, "context builder");
  // 8u << 20 is 8,388,608 bytes; a larger stack also passes, as the system may round the size up.
  EXPECT_GE(stack, 8u << 20);
  EXPECT_EQ(threads::current_thread_name(), "main");
}

TEST(Threads, ImpossibleStackIsAnErrorValue) {
  // 2^60 bytes is more than a process can map, so the start has to fail. The cast comes first
  // because shifting an int by 60 is undefined.
  auto handle = threads::spawn_thread("huge", [] {}, {.stack_size = std::size_t(1) << 60});
  ASSERT_FALSE(handle);
  EXPECT_FALSE(handle.error().empty());
}

// A bounded wait: a thread still running stays joinable, and is joined once it has ended.
TEST(Threads, AThreadIsJoinedWithinALimitOnlyOnceItHasEnded) {
  std::promise<void> release;
  auto released = release.get_future();
  auto handle = threads::spawn_thread("held", [&] { released.wait(); });
  ASSERT_TRUE(handle);
  // The promise is still unset, so the thread cannot end and these 10 ms must run out.
  EXPECT_FALSE(handle->join_until(std::chrono::steady_clock::now() + 10ms));
  EXPECT_TRUE(handle->joinable());
  release.set_value();
  EXPECT_TRUE(handle->join_until(std::chrono::steady_clock::now() + test_support::HANG_GUARD));
  EXPECT_FALSE(handle->joinable());
  // A handle that was already joined answers false instead of reporting a second success.
  EXPECT_FALSE(handle->join_until(std::chrono::steady_clock::now()));
}
// Tasks that wait on each other need as many threads as tasks: no small fixed cap.
TEST(BlockingPool, GrowsOnDemandAndReusesIdleThreads) {
  constexpr int TASKS = 12;
  // Twelve tasks plus the test thread make 13 arrivals. With only 11 workers the twelfth task
  // would stay queued, the count would stop above zero and the waits would time out.
  Gate all_running(TASKS + 1);
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  for (int i = 0; i < TASKS; ++i) {
    ASSERT_TRUE(blocking_pool::spawn([&] {
      all_running.arrive_and_wait(10s);
      std::lock_guard lock(m);
      ++finished;
      cv.notify_all();
    }));
  }
  EXPECT_TRUE(all_running.arrive_and_wait(10s)) << "every task ran at the same time";
  {
    // The tasks use these locals by reference, so the test must see all twelve finish before it
    // goes on.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == TASKS; }));
  }
  std::size_t threads_after_burst = blocking_pool::thread_count();
  EXPECT_GE(threads_after_burst, std::size_t(TASKS));

  // Idle threads are reused: a few sequential tasks add none.
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    auto f = done.get_future();
    ASSERT_TRUE(blocking_pool::spawn([&] { done.set_value(); }));
    f.wait();
  }
  // Each task was waited for before the next was posted, so one idle thread is enough. The bound
  // is one-sided: a pool that has let threads go passes too.
  EXPECT_LE(blocking_pool::thread_count(), threads_after_burst);
}

// Serial tasks run off the poster's thread, which never waits for them, one at a time in the
// order they were posted; a task that throws does not stop the ones after it.
TEST(BlockingPool, SerialTasksRunInOrderOffThePostersThread) {
  blocking_pool::Serial serial;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  int running = 0;
  int most_running = 0;
  const auto poster = std::this_thread::get_id();
  bool off_poster = true;
  constexpr int TASKS = 6;
  for (int i = 0; i < TASKS; ++i) {
    // The index is captured by value because the loop changes it while tasks are still queued; the
    // rest is shared by reference under m.
    ASSERT_TRUE(serial.post([&, i] {
      {
        std::lock_guard lock(m);
        // Two overlapping tasks would raise running to 2, and the maximum keeps that even after
        // both have left.
        most_running = std::max(most_running, ++running);
        off_poster = off_poster && std::this_thread::get_id() != poster;
      }
      if (i == 0) gate.wait();  // holds the queue, never the poster
      {
        std::lock_guard lock(m);
        --running;
        // Task 2 leaves no entry and throws only after it has lowered the count and released the
        // lock, so the expected order is 0, 1, 3, 4, 5.
        if (i != 2) order.push_back(i);
        cv.notify_all();
      }
      if (i == 2) throw std::runtime_error("escaped");
    }));
  }
  // Every post returned while the first task still waits.
  open.set_value();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == TASKS - 1; }));
  EXPECT_EQ(order, std::vector<int>({0, 1, 3, 4, 5}));
  EXPECT_EQ(most_running, 1);
  EXPECT_TRUE(off_poster);
}

TEST(BlockingPool, EscapingFailureDoesNotKillTheWorkerOrProcess) {
  ASSERT_TRUE(blocking_pool::spawn([] { throw std::runtime_error("escaped"); }));
  std::promise<int> done;
  auto f = done.get_future();
  ASSERT_TRUE(blocking_pool::spawn([&] { done.set_value(1); }));
  EXPECT_EQ(f.get(), 1);
}

TEST(MeetingOwner, RetireAdvancesEpochAndPrewarmRunsAfterItsDelay) {
  auto before = meeting_audio_commands::current_owner_epoch();
  meeting_audio_commands::retire_recording_owner();
  meeting_audio_commands::retire_recording_owner();
  // Read without any wait: the epoch has moved by the time each call returns.
  EXPECT_EQ(meeting_audio_commands::current_owner_epoch(), before + 2);

  meeting_audio_commands::testing::set_prewarm_delay(20ms);
  auto runs = meeting_audio_commands::testing::prewarm_runs();
  meeting_audio_commands::detail::spawn_registry_prewarm([] {
    return meeting_audio_commands::PrewarmOutcome{meeting_audio_commands::PrewarmOutcome::RegistryExists{}};
  });
  test_support::wait_until([&] { return meeting_audio_commands::testing::prewarm_runs() != runs; });
  EXPECT_EQ(meeting_audio_commands::testing::prewarm_runs(), runs + 1);
}

TEST(MeetingOwner, ThreadsThatCannotStart) {
  test_support::ScopedEnv level("TOVRANE_LOG", "warn");
  logging::install();

  // Only the next start fails, which is why the failure is set again for the second half.
  threads::testing::set_spawn_failures(1, "Resource temporarily unavailable (os error 11)");
  auto warned = unit::capture([] {
    meeting_audio_commands::detail::spawn_registry_prewarm([] {
      return meeting_audio_commands::PrewarmOutcome{meeting_audio_commands::PrewarmOutcome::RegistryExists{}};
    });
  });
  EXPECT_NE(
      warned.err.find(
          "tovrane::meeting_audio_commands] [MeetingMedia] Registry pre-warm not started: Resource temporarily unavailable (os error 11)"),
      std::string::npos)
      << warned.err;

  // Retiring the owner without a thread is fatal to the caller: a panic with the fixed text.
  threads::testing::set_spawn_failures(1, "Resource temporarily unavailable (os error 11)");
  auto before = meeting_audio_commands::current_owner_epoch();
  std::expected<void, std::string> retired;
  unit::capture([&] {
    retired = panic_guard::catch_unwind_guarded_str("page load",
                                                    [] { meeting_audio_commands::retire_recording_owner(); });
  });
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(), "page load failed unexpectedly: failed to spawn thread");
  // The epoch moves even though the thread could not start, so a failed retirement still counts as
  // one.
  EXPECT_EQ(meeting_audio_commands::current_owner_epoch(), before + 1);
}

}  // namespace
