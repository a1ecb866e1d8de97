// Work that page calls hand off the main thread, run by a bounded number of threads of the
// shell's own. Both the threads and the tasks waiting are bounded: a page that sends call after
// call makes the queue longer, never more threads, and past the bound its calls are refused.
// Each task belongs to an owner (the calling window): an owner holds at most `per_owner` tasks
// (waiting or running) and at most `per_owner_bytes` of what they carry, and the threads take
// the owners' tasks in turn. An owner's tasks run one at a time, in call order, while other
// owners' tasks run beside them on the other threads.
//
// A task cannot be stopped safely once it runs, and one that waits on a file system that does
// not answer may wait for ever. A task still running `stall_after` after it started steps aside:
// its owner's next task starts without waiting for it, and its thread leaves the pool (another
// one takes its place). At its deadline it is given up: its `overrun` is called (the caller is
// answered then), it no longer counts against its owner, and what it then makes is dropped by
// whoever answers. At most MAX_STRAY threads run tasks that stepped aside or were given up;
// past that, a stalled task keeps its thread in the pool (the pool is one thread short until
// it ends), so the threads never exceed `threads` + MAX_STRAY; a task that cannot start within
// `max_wait` is given up too. No thread is ever waited for: the queue's end only stops the
// waiting tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace shell::detail {

class WorkQueue {
 public:
  struct Limits {
    std::size_t threads = 1;
    std::size_t max_waiting = 1;  // tasks waiting, of all owners together
    std::size_t per_owner = 1;    // tasks waiting or running, of one owner
    // What one owner's tasks waiting or running may carry in all (the `bytes` they are posted
    // with); zero: no limit.
    std::size_t per_owner_bytes = 0;
    std::chrono::milliseconds deadline{0};     // how long one task may run; zero: no limit
    std::chrono::milliseconds stall_after{0};  // when a running task steps aside; zero: never
    // How long a task may wait to start (every thread may be held by tasks that never end): it is
    // then given up as one past its deadline is; zero: no limit.
    std::chrono::milliseconds max_wait{0};
  };
  // Threads running tasks that stepped aside or were given up, at most.
  static constexpr std::size_t MAX_STRAY = 4;

  // `name` names the threads (as the system shows them); they start as tasks come.
  WorkQueue(std::string name, Limits limits);
  // Tasks already running finish on their threads; those still waiting are dropped.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  enum class Posted {
    queued,
    full,         // max_waiting tasks already wait, or no thread could be started
    owner_full,   // the owner already holds per_owner tasks
    owner_bytes,  // the owner's tasks would carry more than per_owner_bytes
  };
  // Queues `task` for `owner`, carrying `bytes` (what it holds while it waits). `overrun` is
  // called once, on the queue's own thread, when the task runs past the deadline. A task's (or
  // overrun's) exception is caught and logged.
  Posted post(const std::string& owner, std::function<void()> task, std::function<void()> overrun = {},
              std::size_t bytes = 0);

  const Limits& limits() const;

  // The threads as they are now: taking tasks (or stuck in the pool), and out of it.
  struct Threads {
    std::size_t pool = 0;
    std::size_t stray = 0;
  };
  Threads threads() const;

  struct State;  // shared with its threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::detail
