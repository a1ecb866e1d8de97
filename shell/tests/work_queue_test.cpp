// The queue that page calls hand their heavy work to: the owners (windows) take turns, an owner
// past its share is refused while the others go on, and a task that runs past its deadline is
// given up so that the others' tasks still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/internal/work_queue.hpp"

namespace {

using shell::detail::WorkQueue;
using namespace std::chrono_literals;

// A gate tasks wait at until the test opens it. Tasks hold it (and the log) by a shared
// pointer: a task's thread may still leave it after the test has ended.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What ran, in order.
class Log {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  // Waits until `count` entries are there (a minute at most, a guard against a hang).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return entries_.size() >= count; });
    return entries_;
  }
  // Waits until `entry` is there (as long at most); whether it is.
  bool wait_for_entry(const std::string& entry) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return std::ranges::find(entries_, entry) != entries_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

TEST(WorkQueue, OwnersTakeTurnsAndOneOverItsShareIsRefusedAlone) {
  WorkQueue queue("test-queue", {.threads = 1, .max_waiting = 8, .per_owner = 3});
  const auto gate = std::make_shared<Gate>();
  const auto log = std::make_shared<Log>();
  // The first task holds the only thread while the others are queued.
  ASSERT_EQ(queue.post("a",
                       [gate, log] {
                         log->add("a0");
                         gate->pass();
                       }),
            WorkQueue::Posted::queued);
  log->wait_for(1);
  // The running task still counts against its owner's share.
  for (const char* name : {"a1", "a2"})
    ASSERT_EQ(queue.post("a", [log, name] { log->add(name); }), WorkQueue::Posted::queued);
  EXPECT_EQ(queue.post("a", [] {}), WorkQueue::Posted::owner_full);
  for (const char* name : {"b0", "b1"})
    ASSERT_EQ(queue.post("b", [log, name] { log->add(name); }), WorkQueue::Posted::queued);
  gate->open();
  EXPECT_EQ(log->wait_for(5), (std::vector<std::string>{"a0", "a1", "b0", "a2", "b1"}));
  // Its tasks done, the owner has its share again.
  EXPECT_EQ(queue.post("a", [] {}), WorkQueue::Posted::queued);
}

TEST(WorkQueue, AllOwnersTogetherAreBounded) {
  WorkQueue queue("test-queue", {.threads = 1, .max_waiting = 2, .per_owner = 8});
  const auto gate = std::make_shared<Gate>();
  const auto log = std::make_shared<Log>();
  ASSERT_EQ(queue.post("a",
                       [gate, log] {
                         log->add("a");
                         gate->pass();
                       }),
            WorkQueue::Posted::queued);
  log->wait_for(1);
  // The running task no longer waits: two more fit, of any owners.
  EXPECT_EQ(queue.post("b", [] {}), WorkQueue::Posted::queued);
  EXPECT_EQ(queue.post("c", [] {}), WorkQueue::Posted::queued);
  EXPECT_EQ(queue.post("d", [] {}), WorkQueue::Posted::full);
  gate->open();
}

TEST(WorkQueue, ATaskPastItsDeadlineIsGivenUpAndTheOthersRun) {
  WorkQueue queue("test-queue", {.threads = 1, .max_waiting = 8, .per_owner = 1, .deadline = 20ms});
  const auto gate = std::make_shared<Gate>();
  const auto log = std::make_shared<Log>();
  ASSERT_EQ(queue.post(
                "a",
                [gate, log] {
                  gate->pass();
                  log->add("a stuck ended");
                },
                [log] { log->add("a given up"); }),
            WorkQueue::Posted::queued);
  ASSERT_EQ(queue.post("b", [log] { log->add("b"); }), WorkQueue::Posted::queued);
  // The stuck task is given up; another thread takes b's task while it still runs.
  auto first = log->wait_for(2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"a given up", "b"}));
  // a's share is free again although its task still runs.
  ASSERT_EQ(queue.post("a", [log] { log->add("a again"); }), WorkQueue::Posted::queued);
  EXPECT_EQ(log->wait_for(3).back(), "a again");
  gate->open();
  EXPECT_EQ(log->wait_for(4).back(), "a stuck ended");
}

// Waits until `done` holds (a minute at most, a guard against a hang).
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// This process's threads the system shows under `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(WorkQueue, ATaskThatStallsStepsAsideAndItsOwnersNextTaskRuns) {
  WorkQueue queue("test-queue", {.threads = 1, .max_waiting = 8, .per_owner = 8, .stall_after = 1ms});
  const auto gate = std::make_shared<Gate>();
  const auto log = std::make_shared<Log>();
  ASSERT_EQ(queue.post("a",
                       [gate, log] {
                         log->add("a0 started");
                         gate->pass();
                       }),
            WorkQueue::Posted::queued);
  ASSERT_EQ(queue.post("a", [log] { log->add("a1"); }), WorkQueue::Posted::queued);
  ASSERT_EQ(queue.post("b", [log] { log->add("b"); }), WorkQueue::Posted::queued);
  auto ran = log->wait_for(3);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a0 started", "a1", "b"}));
  // Only the held task stays aside: on a loaded machine a1 or b may also outlast the 1 ms and
  // step aside for a moment, until it ends.
  EXPECT_TRUE(wait_until([&] { return queue.threads().stray == 1u; })) << queue.threads().stray;
  gate->open();
  EXPECT_TRUE(wait_until([&] { return queue.threads().stray == 0; }));
}

// Tasks that never end (a file system that does not answer) hold at most MAX_STRAY threads out
// of the pool; past that they keep their pool threads, and the threads never exceed the pool and
// MAX_STRAY. Another owner's task still runs while a free pool thread is left.
TEST(WorkQueue, StuckTasksHoldABoundedNumberOfThreads) {
  const std::string name = "bound-queue";
  struct Case {
    WorkQueue::Limits limits;
    std::size_t stuck_started;  // of the six stuck tasks, those that start
    std::size_t given_up;
    bool other_runs;
  };
  const Case cases[] = {
      // Each steps aside and frees its owner's turn: two stay in the pool, one pool thread is left.
      {{.threads = 3, .max_waiting = 16, .per_owner = 16, .stall_after = 1ms}, 6, 0, true},
      // Each is given up at its deadline: the fifth keeps the only pool thread, the sixth waits.
      {{.threads = 1, .max_waiting = 16, .per_owner = 16, .deadline = 1ms}, 5, 5, false},
  };
  for (const Case& c : cases) {
    const auto gate = std::make_shared<Gate>();
    const auto log = std::make_shared<Log>();
    const auto started = std::make_shared<std::atomic<std::size_t>>(0);
    {
      WorkQueue queue(name, c.limits);
      for (int i = 0; i < 6; ++i)
        ASSERT_EQ(queue.post(
                      "a",
                      [gate, started] {
                        ++*started;
                        gate->pass();
                      },
                      [log] { log->add("given up"); }),
                  WorkQueue::Posted::queued);
      EXPECT_TRUE(wait_until(
          [&] { return *started == c.stuck_started && queue.threads().stray == WorkQueue::MAX_STRAY; }));
      if (c.given_up > 0) log->wait_for(c.given_up);
      ASSERT_EQ(queue.post("b", [log] { log->add("b"); }), WorkQueue::Posted::queued);
      if (c.other_runs) {
        EXPECT_TRUE(log->wait_for_entry("b"));
      }
      EXPECT_EQ(*started, c.stuck_started);
      EXPECT_EQ(queue.threads().stray, WorkQueue::MAX_STRAY);
      EXPECT_LE(queue.threads().pool, c.limits.threads);
      EXPECT_LE(threads_named(name), c.limits.threads + WorkQueue::MAX_STRAY);
      gate->open();
      if (!c.other_runs) {
        EXPECT_TRUE(log->wait_for_entry("b"));
      }
      EXPECT_TRUE(wait_until([&] { return queue.threads().stray == 0; }));
    }
    // The queue gone, its threads leave as their tasks end.
    EXPECT_TRUE(wait_until([&] { return threads_named(name) == 0; }));
  }
}

TEST(WorkQueue, WhatOneOwnersTasksCarryIsBounded) {
  WorkQueue queue("test-queue", {.threads = 1, .max_waiting = 8, .per_owner = 8, .per_owner_bytes = 100});
  const auto gate = std::make_shared<Gate>();
  const auto log = std::make_shared<Log>();
  ASSERT_EQ(queue.post(
                "a",
                [gate, log] {
                  log->add("a0");
                  gate->pass();
                },
                {}, 60),
            WorkQueue::Posted::queued);
  EXPECT_EQ(queue.post(
                "a", [] {}, {}, 50),
            WorkQueue::Posted::owner_bytes);
  EXPECT_EQ(queue.post(
                "a", [] {}, {}, 101),
            WorkQueue::Posted::owner_bytes);
  EXPECT_EQ(queue.post(
                "a", [log] { log->add("a1"); }, {}, 40),
            WorkQueue::Posted::queued);
  EXPECT_EQ(queue.post(
                "b", [log] { log->add("b"); }, {}, 100),
            WorkQueue::Posted::queued);
  gate->open();
  log->wait_for(3);
  // Its tasks done, what they carried is free again.
  EXPECT_TRUE(wait_until([&] {
    return queue.post(
               "a", [] {}, {}, 100) == WorkQueue::Posted::queued;
  }));
}

}  // namespace

namespace {

// Every thread held by a task that does not end: a task waiting to start is answered at its
// longest wait, and never runs after that.
TEST(WorkQueue, ATaskThatCannotStartIsGivenUpAtItsLongestWait) {
  WorkQueue queue("test-queue", {.threads = 1, .max_waiting = 8, .per_owner = 8, .max_wait = 20ms});
  const auto gate = std::make_shared<Gate>();
  const auto log = std::make_shared<Log>();
  // Posts `owner`'s task until one starts. A busy machine can keep the idle thread off the
  // processor for longer than the longest wait; the task is then given up as it should be, and
  // the next one is posted. Whether it started; every attempt is logged.
  const auto post_until_started = [&](const std::string& owner, const std::function<void()>& then) {
    const auto started = std::make_shared<std::atomic<bool>>(false);
    const auto given_up = std::make_shared<std::atomic<int>>(0);
    while (!*started) {
      const int before = *given_up;
      if (queue.post(
              owner,
              [started, then] {
                *started = true;
                then();
              },
              [given_up] { ++*given_up; }) != WorkQueue::Posted::queued)
        return false;
      if (!wait_until([&] { return *started || *given_up > before; })) return false;
    }
    return true;
  };
  ASSERT_TRUE(post_until_started("a", [gate, log] {
    gate->pass();
    log->add("a");
  }));
  ASSERT_EQ(queue.post(
                "b", [log] { log->add("b"); }, [log] { log->add("b given up"); }),
            WorkQueue::Posted::queued);
  ASSERT_TRUE(log->wait_for_entry("b given up"));
  gate->open();
  ASSERT_TRUE(post_until_started("c", [log] { log->add("c"); }));
  EXPECT_EQ(log->wait_for(3), (std::vector<std::string>{"b given up", "a", "c"}));
}

}  // namespace
