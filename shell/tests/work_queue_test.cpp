// The queue that page calls hand their heavy work to: the owners (windows) take turns, an owner
// past its share is refused while the others go on, and a task that runs past its deadline is
// given up so that the others' tasks still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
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

}  // namespace
