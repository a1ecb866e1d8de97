#include "shell/internal/work_queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/internal/core.hpp"

namespace shell::detail {

struct WorkQueue::State {
  std::string name;
  std::size_t threads;
  std::size_t max_waiting;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t started = 0;
  bool stopping = false;
};

namespace {

// One worker: takes tasks until the queue is dropped. It holds the state, so a task that runs
// while the queue goes finishes safely.
void work(const std::shared_ptr<WorkQueue::State>& state);

}  // namespace

WorkQueue::WorkQueue(std::string name, std::size_t threads, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->threads = threads;
  state_->max_waiting = max_waiting;
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->tasks.clear();
  }
  state_->wake.notify_all();
}

bool WorkQueue::post(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping || state_->tasks.size() >= state_->max_waiting) return false;
  state_->tasks.push_back(std::move(task));
  // Threads start as tasks come, up to the bound.
  if (state_->started < state_->threads) {
    try {
      std::thread([state = state_] { work(state); }).detach();
      ++state_->started;
    } catch (const std::system_error&) {
      if (state_->started == 0) {
        state_->tasks.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  state_->wake.notify_one();
  return true;
}

namespace {

void work(const std::shared_ptr<WorkQueue::State>& state) {
  pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    if (state->stopping) return;
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    guarded(state->name.c_str(), task);
    task = nullptr;  // what it held goes here, off the lock
    lock.lock();
  }
}

}  // namespace

}  // namespace shell::detail
