/*
 * Runs move-only bodies on pthreads, hands their failures back as text, and builds a task pool and
 * a serial queue on top. `spawn_thread` fills a shared `ThreadState`, which `thread_main` runs
 * from and the `JoinHandle` reads after joining. Pool workers are such threads without a label;
 * they take tasks from one queue under one mutex. `Serial` keeps its own queue and puts a single
 * draining task into the pool. Tasks run with no queue lock held, so they may post more work.
 */
#include "base/threads.hpp"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <deque>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "base/errno_message.hpp"
#include "base/logging.hpp"
#include "base/panic_guard.hpp"

namespace threads {

namespace {

thread_local std::string THREAD_NAME;
thread_local bool THREAD_NAME_SET = false;

bool is_main_thread() {
  static const pthread_t main_thread = pthread_self();  // first use is during static init
  return pthread_equal(main_thread, pthread_self()) != 0;
}
// Makes the first call while statics are set up. Without it, whichever thread asked first would be
// recorded as the main one.
[[maybe_unused]] const bool MAIN_THREAD_KNOWN = is_main_thread();

void set_current_name(const std::string& label) {
  THREAD_NAME = label;
  THREAD_NAME_SET = true;
  // An empty label still counts as set, so `current_thread_name` answers "<unnamed>" for it; the
  // kernel name is left as it was.
  if (label.empty()) return;
  // The kernel keeps at most 15 bytes of a thread name.
  std::string short_name = label.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

// Body of an unnamed thread or a pool task: outside every scope. A panic was reported by the
// hook where it was raised; a foreign exception is reported here through the same hook.
bool run_unguarded(std::move_only_function<void()>& body, std::string* failure_text) {
  try {
    body();
    return true;
  } catch (...) {
    auto failure = std::current_exception();
    panic_guard::detail::report_foreign_failure(failure, std::source_location::current());
    if (failure_text) *failure_text = panic_guard::panic_message(failure);
    return false;
  }
}

}  // namespace

void detail_set_name(const std::string& label) {
  set_current_name(label);
}

// Shared by the handle and the running thread. The thread writes `outcome` before it ends and
// `join` reads it only after pthread_join, which orders the two without a lock. `joined` belongs
// to the handle's side alone.
struct ThreadState {
  std::string label;
  std::move_only_function<void()> body;
  pthread_t thread{};
  bool joined = false;
  std::expected<void, std::string> outcome;
};

namespace {

// Owns the attributes a thread is created with.
class ThreadAttributes {
 public:
  ThreadAttributes() : init_error_(pthread_attr_init(&attr_)) {}
  ~ThreadAttributes() {
    if (init_error_ == 0) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int init_error() const { return init_error_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  // Must stay declared before `init_error_`: members are initialised in this order, so the zeroing
  // happens before pthread_attr_init fills the attributes, not after.
  pthread_attr_t attr_{};
  int init_error_;
};

}  // namespace

static void* thread_main(void* arg) {
  // The creator handed us one reference of our own.
  std::unique_ptr<std::shared_ptr<ThreadState>> holder(static_cast<std::shared_ptr<ThreadState>*>(arg));
  std::shared_ptr<ThreadState> state = std::move(*holder);
  holder.reset();
  set_current_name(state->label);
  // Taken out of the shared state so that the captures are destroyed when this thread finishes,
  // even if a handle keeps the state much longer.
  auto body = std::move(state->body);
  if (!state->label.empty()) {
    auto result = panic_guard::catch_unwind_guarded_str(state->label, [&] { body(); });
    // `outcome` starts as success, so only a failure has to be stored.
    if (!result) state->outcome = std::unexpected(result.error());
  } else {
    std::string failure;
    if (!run_unguarded(body, &failure)) state->outcome = std::unexpected(failure);
  }
  return nullptr;
}

JoinHandle::JoinHandle(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}
JoinHandle::JoinHandle(JoinHandle&& other) noexcept : state_(std::move(other.state_)) {}
JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // The thread held until now must be detached before its state is replaced; a thread neither
    // joined nor detached keeps its resources after it ends.
    if (joinable()) pthread_detach(state_->thread);
    state_ = std::move(other.state_);
  }
  return *this;
}
JoinHandle::~JoinHandle() {
  if (joinable()) pthread_detach(state_->thread);
}

bool JoinHandle::joinable() const {
  return state_ && !state_->joined;
}

std::expected<void, std::string> JoinHandle::join() {
  if (!joinable()) return std::unexpected(std::string("thread is not joinable"));
  int rc = pthread_join(state_->thread, nullptr);
  // Set whatever pthread_join returned, so that neither a second `join` nor the destructor uses
  // this thread id again.
  state_->joined = true;
  if (rc != 0) return std::unexpected(sys::errno_message(rc));
  return state_->outcome;
}

bool JoinHandle::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!joinable()) return false;
  // The steady clock counts from the monotonic clock's origin.
  const auto since = deadline.time_since_epoch();
  // Rounding down keeps the nanosecond part within 0 to 999999999, as timespec requires, even for
  // a negative time: 5.25 s becomes 5 and 250000000, and -0.25 s becomes -1 and 750000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const timespec until{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
  // The time is absolute, so a deadline already past does not block but still joins a thread that
  // has ended. Any error, a timeout included, leaves the handle joinable.
  if (pthread_clockjoin_np(state_->thread, nullptr, CLOCK_MONOTONIC, &until) != 0) return false;
  state_->joined = true;
  return true;
}

#ifdef TOVRANE_TEST_BUILD
namespace {
std::mutex INJECTED_MUTEX;
int INJECTED_FAILURES = 0;
std::string INJECTED_ERROR;

// The error a test asked this thread creation to fail with, if any.
std::optional<std::string> injected_failure() {
  std::lock_guard lock(INJECTED_MUTEX);
  if (INJECTED_FAILURES <= 0) return std::nullopt;
  --INJECTED_FAILURES;
  return INJECTED_ERROR;
}
}  // namespace

namespace testing {
void set_spawn_failures(int count, std::string error) {
  std::lock_guard lock(INJECTED_MUTEX);
  INJECTED_FAILURES = count;
  INJECTED_ERROR = std::move(error);
}
}  // namespace testing
#else
namespace {
std::optional<std::string> injected_failure() {
  return std::nullopt;
}
}  // namespace
#endif

// The state is complete before pthread_create, since the new thread may run at once. On failure
// the body is destroyed without having run.
std::expected<JoinHandle, std::string> spawn_thread(std::string label, std::move_only_function<void()> body,
                                                    SpawnOptions options) {
  if (auto failure = injected_failure()) return std::unexpected(std::move(*failure));
  auto state = std::make_shared<ThreadState>();
  state->label = std::move(label);
  state->body = std::move(body);

  ThreadAttributes attr;
  if (int rc = attr.init_error(); rc != 0) return std::unexpected(sys::errno_message(rc));
  if (options.stack_size) {
    if (int rc = pthread_attr_setstacksize(attr.get(), *options.stack_size); rc != 0) {
      return std::unexpected(sys::errno_message(rc));
    }
  }
  // A heap-held reference carries the state through the void* argument. If creation fails, it is
  // freed here; otherwise `thread_main` frees it.
  auto holder = std::make_unique<std::shared_ptr<ThreadState>>(state);
  if (int rc = pthread_create(&state->thread, attr.get(), thread_main, holder.get()); rc != 0) {
    return std::unexpected(fmt::format("{} (os error {})", sys::errno_message(rc), rc));
  }
  (void)holder.release();  // the new thread owns it now
  return JoinHandle(std::move(state));
}

JoinHandle spawn_or_panic(std::string label, std::move_only_function<void()> body, SpawnOptions options,
                          std::source_location loc) {
  auto handle = spawn_thread(std::move(label), std::move(body), options);
  if (!handle) {
    logging::get("threads")->error("failed to spawn thread: {}", handle.error());
    panic_guard::panic("failed to spawn thread", loc);
  }
  return std::move(*handle);
}

std::string current_thread_name() {
  if (THREAD_NAME_SET && !THREAD_NAME.empty()) return THREAD_NAME;
  // A thread that never had a name set is either the main one or one started outside
  // `spawn_thread`.
  if (!THREAD_NAME_SET && is_main_thread()) return "main";
  return "<unnamed>";
}

}  // namespace threads

namespace blocking_pool {

namespace {

constexpr auto IDLE_KEEP_ALIVE = std::chrono::seconds(10);

// The mutex guards every field. `threads` includes workers still being created, and `idle` counts
// those inside the wait. The id beside each task lets a failed `spawn` find its own entry again.
struct Pool {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::pair<std::uint64_t, std::move_only_function<void()>>> queue;
  std::uint64_t next_id = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: pool threads may outlive static destruction
  return *p;
}

void worker_loop() {
  threads::detail_set_name("blocking-pool");
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  for (;;) {
    ++p.idle;
    // The condition is checked before sleeping, so a new worker takes a task queued before it
    // started without needing a notification. False means the time ran out with the queue still
    // empty.
    bool woke = p.work_ready.wait_for(lock, IDLE_KEEP_ALIVE, [&] { return !p.queue.empty(); });
    --p.idle;
    if (!woke) {
      // Counted out under the same lock that saw the queue empty, so `spawn` cannot rely on a
      // worker that is leaving.
      --p.threads;
      return;
    }
    auto task = std::move(p.queue.front().second);
    p.queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      panic_guard::detail::report_foreign_failure(std::current_exception(), std::source_location::current());
    }
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace

std::expected<void, std::string> spawn(std::move_only_function<void()> task) {
  Pool& p = pool();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(p.mutex);
    id = p.next_id++;
    // The size compared below includes this task. With two idle workers, a second queued task
    // gives 2 >= 2 and wakes one; a third gives 2 < 3 and starts a thread.
    p.queue.emplace_back(id, std::move(task));
    // Every idle worker may already be claimed by a queued task: only count the rest.
    if (p.idle >= p.queue.size()) {
      p.work_ready.notify_one();
      return {};
    }
    // Counted before the thread exists because creation happens outside the lock; a failed
    // creation takes it back below. A worker that starts subtracts itself when it ends.
    ++p.threads;
  }
  auto handle = threads::spawn_thread("", worker_loop);
  if (!handle) {
    // While other threads are counted, the task stays queued and the call reports success. Only
    // with none left is it removed and the error returned.
    std::lock_guard lock(p.mutex);
    --p.threads;
    if (p.threads == 0) {
      // Nobody will ever run it: take the task back out (unless a worker already has).
      for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
        if (it->first == id) {
          p.queue.erase(it);
          return std::unexpected(handle.error());
        }
      }
    }
    p.work_ready.notify_one();
  }
  return {};
}

std::size_t thread_count() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

// Held by shared pointer, and the draining task keeps its own copy, so queued tasks still run
// after the `Serial` itself is gone.
struct Serial::State {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> tasks;
  bool draining = false;  // a pool task is running the queue
};

Serial::Serial() : state_(std::make_shared<State>()) {}

std::expected<void, std::string> Serial::post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // The running drain takes this task too. A second pool task here would let two tasks run at
    // once and break the order.
    if (state_->draining) return {};
    state_->draining = true;
  }
  auto drain = [state = state_] {
    for (;;) {
      std::move_only_function<void()> next;
      {
        std::lock_guard lock(state->mutex);
        if (state->tasks.empty()) {
          // Cleared in the same locked step that finds the queue empty. With a gap between the
          // two, a `post` could see `draining` still true and leave its task with nobody to run
          // it.
          state->draining = false;
          return;
        }
        next = std::move(state->tasks.front());
        state->tasks.pop_front();
      }
      try {
        next();
      } catch (...) {
        panic_guard::detail::report_foreign_failure(std::current_exception(),
                                                    std::source_location::current());
      }
    }
  };
  if (auto spawned = spawn(std::move(drain)); !spawned) {
    // Nobody will run what is queued: this task and any posted meanwhile are dropped (their
    // captures go with them, so whatever they owe an answer still learns of the end).
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      // Swapped out so that the tasks are destroyed after the lock is released; a capture's
      // destructor that posts again would otherwise deadlock on this mutex.
      dropped.swap(state_->tasks);
      state_->draining = false;
    }
    return spawned;
  }
  return {};
}

}  // namespace blocking_pool
