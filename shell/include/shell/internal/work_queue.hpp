// Work that page calls hand off the main thread, run by a fixed number of threads of the
// shell's own. Both the threads and the tasks waiting are bounded: a page that sends call after
// call makes the queue longer, never more threads, and past the bound its calls are refused.
// Each task belongs to an owner (the calling window): an owner holds at most `per_owner` tasks
// (waiting or running), and the threads take the owners' tasks in turn, so one window that
// keeps the queue full makes only its own calls wait or fail.
//
// A task cannot be stopped safely once it runs. A task still running at its deadline is given
// up instead: its `overrun` is called (the caller is answered then), it no longer counts
// against its owner, and its thread leaves the pool (another one takes its place) until the
// task ends; what the task then makes is dropped by whoever answers. At most MAX_STRAY threads
// may be running given-up tasks; past that, no further thread is started for them.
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
    std::size_t max_waiting = 1;            // tasks waiting, of all owners together
    std::size_t per_owner = 1;              // tasks waiting or running, of one owner
    std::chrono::milliseconds deadline{0};  // how long one task may run; zero: no limit
  };
  // Threads running given-up tasks, at most.
  static constexpr std::size_t MAX_STRAY = 4;

  // `name` names the threads (as the system shows them); they start with the first task.
  WorkQueue(std::string name, Limits limits);
  // Tasks already running finish on their threads; those still waiting are dropped.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  enum class Posted {
    queued,
    full,        // max_waiting tasks already wait, or no thread could be started
    owner_full,  // the owner already holds per_owner tasks
  };
  // Queues `task` for `owner`. `overrun` is called once, on the queue's own thread, when the
  // task runs past the deadline. A task's (or overrun's) exception is caught and logged.
  Posted post(const std::string& owner, std::function<void()> task, std::function<void()> overrun = {});

  const Limits& limits() const;

  struct State;  // shared with its threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::detail
