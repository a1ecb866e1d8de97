// Work that page calls hand off the main thread, run by a fixed number of threads of the
// shell's own, in the order it was posted (with one thread, strictly one after another). Both
// the threads and the tasks waiting are bounded: a page that sends call after call makes the
// queue longer, never more threads, and past the bound its calls are refused.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace shell::detail {

class WorkQueue {
 public:
  // `name` names the threads (as the system shows them); they start with the first task.
  WorkQueue(std::string name, std::size_t threads, std::size_t max_waiting);
  // Tasks already running finish on their threads; those still waiting are dropped.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `task`; false when max_waiting tasks already wait or no thread could be started.
  // A task's exception is caught and logged.
  bool post(std::function<void()> task);

  struct State;  // shared with its threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::detail
