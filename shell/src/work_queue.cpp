#include "shell/internal/work_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/internal/core.hpp"

namespace shell::detail {

struct WorkQueue::State {
  using Clock = std::chrono::steady_clock;
  // A task waiting, and one running.
  struct QueuedTask {
    std::function<void()> run;
    std::function<void()> overrun;
    std::size_t bytes = 0;
    Clock::time_point deadline;  // given up if it has not started by then
  };
  struct RunningTask {
    std::string owner;
    std::size_t bytes = 0;
    Clock::time_point stall;  // when it steps aside
    Clock::time_point deadline;
    std::function<void()> overrun;
    bool aside = false;     // its owner's next task no longer waits for it
    bool stray = false;     // its thread left the pool
    bool given_up = false;  // answered as overrun; no longer counted against its owner
  };
  struct Share {
    std::size_t tasks = 0;  // waiting, or running and not given up
    std::size_t bytes = 0;  // what those carry
  };

  std::string name;
  Limits limits;
  mutable std::mutex mutex;
  std::condition_variable wake;        // workers: an owner's task may start, or the queue stops
  std::condition_variable watch_wake;  // the watch: a task started, or the queue stops
  std::map<std::string, std::deque<QueuedTask>> waiting;  // by owner
  std::deque<std::string> turns;                          // owners with tasks waiting, next first
  std::set<std::string> busy;  // owners with a task running that has not stepped aside

  // The next owner in turn whose task may start (none of its own runs), or end().
  std::deque<std::string>::iterator next_turn() {
    return std::ranges::find_if(turns, [&](const std::string& owner) { return !busy.contains(owner); });
  }
  std::size_t ready_owners() const {
    return std::ranges::count_if(turns, [&](const std::string& owner) { return !busy.contains(owner); });
  }
  std::size_t waiting_count = 0;
  std::map<std::string, Share> held;  // by owner
  std::list<RunningTask> running;
  std::size_t workers = 0;  // threads in the pool (idle ones included)
  std::size_t idle = 0;     // of those, threads waiting for a task
  std::size_t stray = 0;    // threads out of the pool, running a task that stepped aside or was given up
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

void release(WorkQueue::State& state, const std::string& owner, std::size_t bytes) {
  const auto it = state.held.find(owner);
  if (it == state.held.end()) return;
  --it->second.tasks;
  it->second.bytes -= std::min(bytes, it->second.bytes);
  if (it->second.tasks == 0) state.held.erase(it);
}

// The owner's next task may start.
void free_owner(WorkQueue::State& state, const std::string& owner) {
  state.busy.erase(owner);
}

// Starts workers while owners wait for one and there is room in the pool (the lock held). False
// when no thread is in the pool and none could be started.
bool start_workers(const StatePtr& state) {
  while (state->workers < state->limits.threads && state->idle < state->ready_owners()) {
    try {
      std::thread([state] { work(state); }).detach();
      ++state->workers;
      ++state->idle;  // until it takes a task
    } catch (const std::system_error&) {
      break;
    }
  }
  return state->workers > 0;
}

// Takes the task's thread out of the pool when there is room for one more out of it, and
// starts another in its place (the lock held).
void leave_pool(const StatePtr& state, RunningTask& task) {
  if (task.stray || state->stray >= WorkQueue::MAX_STRAY) return;
  task.stray = true;
  --state->workers;
  ++state->stray;
}

// Starts the watch unless it runs (the lock held). Without a watch no deadline is kept: the
// tasks still end their calls.
void ensure_watch(const StatePtr& state) {
  if (state->watching) return;
  try {
    std::thread([state] { watch(state); }).detach();
    state->watching = true;
  } catch (const std::system_error&) {
  }
}

void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void work(const StatePtr& state) {
  name_thread(state->name);
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->stopping || state->next_turn() != state->turns.end(); });
    if (state->stopping) {
      --state->workers;
      --state->idle;
      return;
    }
    --state->idle;
    const auto turn = state->next_turn();
    const std::string owner = std::move(*turn);
    state->turns.erase(turn);
    auto& mine = state->waiting[owner];
    QueuedTask job = std::move(mine.front());
    mine.pop_front();
    if (mine.empty()) {
      state->waiting.erase(owner);
    } else {
      state->turns.push_back(owner);  // its next task after the other owners' next ones
    }
    state->busy.insert(owner);
    --state->waiting_count;
    const auto now = Clock::now();
    const auto after = [&](std::chrono::milliseconds d) {
      return d.count() > 0 ? now + d : Clock::time_point::max();
    };
    const auto slot = state->running.insert(
        state->running.end(), RunningTask{owner, job.bytes, after(state->limits.stall_after),
                                          after(state->limits.deadline), std::move(job.overrun)});
    if (slot->deadline != Clock::time_point::max() || slot->stall != Clock::time_point::max())
      ensure_watch(state);
    state->watch_wake.notify_one();
    lock.unlock();
    guarded(state->name.c_str(), job.run);
    job.run = nullptr;  // what it held goes here, off the lock
    lock.lock();
    const RunningTask done = std::move(*slot);
    state->running.erase(slot);
    if (!done.given_up) release(*state, owner, done.bytes);
    if (!done.aside) {
      free_owner(*state, owner);
      if (state->ready_owners() > 0) state->wake.notify_one();
    }
    if (done.stray) {
      // This thread left the pool: it comes back if there is room.
      --state->stray;
      if (state->stopping || state->workers >= state->limits.threads) return;
      ++state->workers;
    }
    ++state->idle;
    start_workers(state);  // a thread out of the pool came back: others may start
  }
}

// Drops the waiting tasks that have not started by their deadline (every thread may be held
// by tasks that never end), and keeps their overruns to answer their callers (the lock held).
void give_up_waiting(WorkQueue::State& state, Clock::time_point now,
                     std::vector<std::function<void()>>& overruns) {
  for (auto it = state.waiting.begin(); it != state.waiting.end();) {
    auto& tasks = it->second;
    for (auto t = tasks.begin(); t != tasks.end();) {
      if (t->deadline > now) {
        ++t;
        continue;
      }
      release(state, it->first, t->bytes);
      if (t->overrun) overruns.push_back(std::move(t->overrun));
      --state.waiting_count;
      t = tasks.erase(t);
    }
    if (tasks.empty()) {
      std::erase(state.turns, it->first);
      it = state.waiting.erase(it);
    } else {
      ++it;
    }
  }
}

// Moves aside the tasks that run past `stall_after` and gives up those past their deadline:
// their owners' next tasks start, their callers are answered at the deadline, and other threads
// take the tasks waiting.
void watch(const StatePtr& state) {
  name_thread(state->name + "-watch");
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    auto next = Clock::time_point::max();
    for (const RunningTask& r : state->running) {
      if (!r.aside) next = std::min(next, r.stall);
      if (!r.given_up) next = std::min(next, r.deadline);
    }
    for (const auto& [owner, tasks] : state->waiting)
      for (const QueuedTask& t : tasks) next = std::min(next, t.deadline);
    if (next == Clock::time_point::max()) {
      state->watch_wake.wait(lock);
      continue;
    }
    if (state->watch_wake.wait_until(lock, next) == std::cv_status::no_timeout) continue;
    const auto now = Clock::now();
    std::vector<std::function<void()>> overruns;
    for (RunningTask& r : state->running) {
      const bool stalled = !r.aside && r.stall <= now;
      const bool late = !r.given_up && r.deadline <= now;
      if (!stalled && !late) continue;
      if (!r.aside) {
        r.aside = true;
        free_owner(*state, r.owner);
      }
      leave_pool(state, r);
      if (late) {
        r.given_up = true;
        release(*state, r.owner, r.bytes);
        if (r.overrun) overruns.push_back(std::move(r.overrun));
      }
    }
    give_up_waiting(*state, now, overruns);
    start_workers(state);
    state->wake.notify_all();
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

WorkQueue::Threads WorkQueue::threads() const {
  std::lock_guard lock(state_->mutex);
  return {state_->workers, state_->stray};
}

WorkQueue::Posted WorkQueue::post(const std::string& owner, std::function<void()> task,
                                  std::function<void()> overrun, std::size_t bytes) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping || state_->waiting_count >= state_->limits.max_waiting) return Posted::full;
  const auto it = state_->held.find(owner);
  const State::Share share = it != state_->held.end() ? it->second : State::Share{};
  if (share.tasks >= state_->limits.per_owner) return Posted::owner_full;
  const std::size_t byte_limit = state_->limits.per_owner_bytes;
  if (byte_limit > 0 && bytes > byte_limit - std::min(share.bytes, byte_limit)) return Posted::owner_bytes;
  auto& mine = state_->waiting[owner];
  const bool first = mine.empty();
  const auto max_wait = state_->limits.max_wait;
  mine.push_back(QueuedTask{std::move(task), std::move(overrun), bytes,
                            max_wait.count() > 0 ? Clock::now() + max_wait : Clock::time_point::max()});
  if (first) state_->turns.push_back(owner);
  ++state_->waiting_count;
  auto& held = state_->held[owner];
  ++held.tasks;
  held.bytes += bytes;
  if (!start_workers(state_)) {
    mine.pop_back();
    if (mine.empty()) state_->waiting.erase(owner);
    if (first) state_->turns.pop_back();
    --state_->waiting_count;
    release(*state_, owner, bytes);
    return Posted::full;
  }
  if (max_wait.count() > 0) {
    ensure_watch(state_);
    state_->watch_wake.notify_one();
  }
  lock.unlock();
  state_->wake.notify_one();
  return Posted::queued;
}

}  // namespace shell::detail
