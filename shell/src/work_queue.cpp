#include "shell/internal/work_queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/internal/core.hpp"

namespace shell::detail {

struct WorkQueue::State {
  using Clock = std::chrono::steady_clock;
  // A task waiting, and one running.
  struct QueuedTask {
    std::string owner;
    std::function<void()> run;
    std::function<void()> overrun;
  };
  struct RunningTask {
    std::string owner;
    Clock::time_point deadline;
    std::function<void()> overrun;
    bool given_up = false;
  };

  std::string name;
  Limits limits;
  std::mutex mutex;
  std::condition_variable wake;                           // workers: a task waits, or the queue stops
  std::condition_variable watch_wake;                     // the watch: a task started, or the queue stops
  std::map<std::string, std::deque<QueuedTask>> waiting;  // by owner
  std::deque<std::string> turns;                          // owners with waiting tasks, next first
  std::size_t waiting_count = 0;
  std::map<std::string, std::size_t> held;  // by owner: waiting, or running and not given up
  std::list<RunningTask> running;
  std::size_t workers = 0;  // threads that take tasks
  std::size_t stray = 0;    // threads still running a given-up task
  bool watching = false;
  bool stopping = false;
};

namespace {

using StatePtr = std::shared_ptr<WorkQueue::State>;
using Clock = WorkQueue::State::Clock;
using QueuedTask = WorkQueue::State::QueuedTask;
using RunningTask = WorkQueue::State::RunningTask;

void work(const StatePtr& state);
void watch(const StatePtr& state);

void release(WorkQueue::State& state, const std::string& owner) {
  const auto it = state.held.find(owner);
  if (it != state.held.end() && --it->second == 0) state.held.erase(it);
}

// Starts workers while tasks wait and there is room (the lock held): none while more than
// MAX_STRAY threads run given-up tasks. False when no thread runs and none could be started.
bool start_workers(const StatePtr& state) {
  while (state->workers < state->limits.threads && state->waiting_count > 0 &&
         state->stray <= WorkQueue::MAX_STRAY) {
    try {
      std::thread([state] { work(state); }).detach();
      ++state->workers;
    } catch (const std::system_error&) {
      break;
    }
  }
  return state->workers > 0 || state->stray > 0;
}

void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void work(const StatePtr& state) {
  name_thread(state->name);
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->stopping || state->waiting_count > 0; });
    if (state->stopping) return;
    const std::string owner = std::move(state->turns.front());
    state->turns.pop_front();
    auto& mine = state->waiting[owner];
    QueuedTask job = std::move(mine.front());
    mine.pop_front();
    if (mine.empty()) {
      state->waiting.erase(owner);
    } else {
      state->turns.push_back(owner);  // its next task after the other owners' next ones
    }
    --state->waiting_count;
    const auto deadline =
        state->limits.deadline.count() > 0 ? Clock::now() + state->limits.deadline : Clock::time_point::max();
    const auto slot =
        state->running.insert(state->running.end(), RunningTask{owner, deadline, std::move(job.overrun)});
    if (deadline != Clock::time_point::max() && !state->watching) {
      try {
        std::thread([state] { watch(state); }).detach();
        state->watching = true;
      } catch (const std::system_error&) {
        // Without a watch the deadline is not kept: the task still ends its call.
      }
    }
    state->watch_wake.notify_one();
    lock.unlock();
    guarded(state->name.c_str(), job.run);
    job.run = nullptr;  // what it held goes here, off the lock
    lock.lock();
    const bool given_up = slot->given_up;
    state->running.erase(slot);
    if (!given_up) {
      release(*state, owner);
      continue;
    }
    // This thread left the pool when its task was given up: it comes back if there is room.
    --state->stray;
    if (state->stopping || state->workers >= state->limits.threads) return;
    ++state->workers;
  }
}

// Gives up the tasks that run past their deadline: their callers are answered, their owners'
// shares freed, and other threads take the tasks waiting.
void watch(const StatePtr& state) {
  name_thread(state->name + "-watch");
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    auto next = Clock::time_point::max();
    for (const RunningTask& r : state->running)
      if (!r.given_up) next = std::min(next, r.deadline);
    if (next == Clock::time_point::max()) {
      state->watch_wake.wait(lock);
      continue;
    }
    if (state->watch_wake.wait_until(lock, next) == std::cv_status::no_timeout) continue;
    const auto now = Clock::now();
    std::vector<std::function<void()>> overruns;
    for (RunningTask& r : state->running) {
      if (r.given_up || r.deadline > now) continue;
      r.given_up = true;
      release(*state, r.owner);
      --state->workers;
      ++state->stray;
      if (r.overrun) overruns.push_back(std::move(r.overrun));
    }
    start_workers(state);
    lock.unlock();
    for (auto& overrun : overruns) guarded(state->name.c_str(), overrun);
    overruns.clear();
    lock.lock();
  }
}

}  // namespace

WorkQueue::WorkQueue(std::string name, Limits limits) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->limits = limits;
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->waiting.clear();
    state_->turns.clear();
    state_->waiting_count = 0;
  }
  state_->wake.notify_all();
  state_->watch_wake.notify_all();
}

const WorkQueue::Limits& WorkQueue::limits() const {
  return state_->limits;
}

WorkQueue::Posted WorkQueue::post(const std::string& owner, std::function<void()> task,
                                  std::function<void()> overrun) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping || state_->waiting_count >= state_->limits.max_waiting) return Posted::full;
  if (const auto it = state_->held.find(owner);
      it != state_->held.end() && it->second >= state_->limits.per_owner)
    return Posted::owner_full;
  auto& mine = state_->waiting[owner];
  if (mine.empty()) state_->turns.push_back(owner);
  mine.push_back(QueuedTask{owner, std::move(task), std::move(overrun)});
  ++state_->waiting_count;
  ++state_->held[owner];
  // Threads start as tasks come, up to the bound; while too many threads run given-up tasks,
  // the tasks wait for one of them.
  if (!start_workers(state_)) {
    mine.pop_back();
    if (mine.empty()) {
      state_->waiting.erase(owner);
      state_->turns.pop_back();
    }
    --state_->waiting_count;
    release(*state_, owner);
    return Posted::full;
  }
  lock.unlock();
  state_->wake.notify_one();
  return Posted::queued;
}

}  // namespace shell::detail
