// Threads of the desktop program. Every thread starts through `spawn_thread`, which runs its
// body inside a guard scope labelled with the thread's name, so no exception crosses a thread
// boundary. `blocking_pool` runs asynchronous command bodies on a growable set of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace threads {

struct ThreadState;

// Handle of a spawned thread. Dropping it detaches the thread (it is not joined).
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<ThreadState> state);
  JoinHandle(JoinHandle&&) noexcept;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const;
  // Waits for the thread. Success when the body returned; otherwise the guard's error text
  // (named threads) or the failure's message (unnamed threads).
  std::expected<void, std::string> join();
  // Waits for the thread until `deadline` at most; whether it ended (it is joined then, its
  // outcome dropped). A thread still running stays joinable.
  bool join_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<ThreadState> state_;
};

struct SpawnOptions {
  std::optional<std::size_t> stack_size;  // bytes; none: the system default
};

// Starts a thread. A non-empty `label` names the thread and opens a guard scope with that
// label around `body`; an empty label starts an unnamed thread whose failures take the fatal
// path (reported, then the thread ends; the process goes on). Returns the system's error text
// when the thread cannot be created.
std::expected<JoinHandle, std::string> spawn_thread(std::string label, std::move_only_function<void()> body,
                                                    SpawnOptions options = {});

// Like `spawn_thread`, for callers to whom a thread that cannot be started is fatal: logs the
// system error and panics with "failed to spawn thread".
JoinHandle spawn_or_panic(std::string label, std::move_only_function<void()> body, SpawnOptions options = {},
                          std::source_location loc = std::source_location::current());

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// The next `count` thread creations fail with `error`.
void set_spawn_failures(int count, std::string error);
}  // namespace testing
#endif

// The label given to the current thread by `spawn_thread` ("main" on the main thread,
// "<unnamed>" elsewhere).
std::string current_thread_name();

}  // namespace threads

namespace blocking_pool {

// Runs `task` on an idle pool thread, or on a new one when none is idle (no fixed cap). Idle
// threads stay a while for reuse and then end. The task runs outside any guard scope: wrap it
// (`panic_guard::catch_unwind_future_result`) where failures must become error texts; anything
// that still escapes is reported through the fatal path and the pool thread lives on.
std::expected<void, std::string> spawn(std::move_only_function<void()> task);

// Threads the pool holds now (busy and idle); for tests and diagnostics.
std::size_t thread_count();

// Tasks that must run one after another, in the order they were posted, off the poster's
// thread: one pool task drains them while any are queued. A task that throws is reported like
// a pool task's failure, and the next one still runs.
class Serial {
 public:
  Serial();
  // Queues `task`; fails (and drops it) only when no pool thread can be started to run it.
  std::expected<void, std::string> post(std::move_only_function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace blocking_pool
