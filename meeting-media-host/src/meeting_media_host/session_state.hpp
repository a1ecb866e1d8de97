// The state a session's threads share (inside the supervisor only): one mutex around `State`,
// one condition variable woken on every failure, applied status line and the exit, the stop
// flag, the set of running readers and the request counter, and the poll channel (capacity
// one, no data) between the pollers and the control writer. Setting the stop flag goes through
// `Shared::request_stop`, which also wakes the control writer and the owner thread: both sleep
// until something happens instead of waking on a timer, which costs the desktop program CPU for
// every minute of a recording.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "meeting_media_host/session.hpp"
#include "common/unique_fd.hpp"

namespace meeting_media_host {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_LIVE_PACKETS = 500;
inline constexpr std::uint64_t MAX_LIVE_BYTES = 160000;
inline constexpr std::size_t STDERR_TAIL_BYTES = 8192;
inline constexpr std::size_t STDERR_LINE_BYTES = 4096;
inline constexpr std::size_t MAX_STAGES = 32;
inline constexpr std::size_t MAX_WARNINGS = 8;
inline constexpr std::size_t WARNING_CHARS = 256;
inline constexpr std::size_t FAILURE_CHARS = 4096;
inline constexpr std::size_t MESSAGE_CHARS = 16384;
inline constexpr std::string_view TAIL_MARKER = "\n--- media stderr (tail) ---\n";

// A failure that does not win for being first: when the helper turns out to have ended
// uncleanly, the classification of its exit replaces it. The other is a reply cut short by
// the end of the output (`State::output_cut_short`) when the helper then died on its own.
inline constexpr std::string_view CONTROL_WRITE_FAILED = "control_write_failed";

inline constexpr std::uint8_t STDOUT_READER = 1;
inline constexpr std::uint8_t STDERR_READER = 2;

struct State : Snapshot {
  std::deque<Packet> live;
  std::uint64_t queued_bytes = 0;
  std::uint64_t next_pts_ns = 0;
  Clock::time_point started_at = Clock::now();
  std::optional<Clock::time_point> stop_requested_at;
  bool stop_replied = false;
  bool accepting_output = true;
  bool output_cut_short = false;  // the output ended in the middle of a line
  std::string stderr_tail;
  std::vector<StartupStage> stages;
  std::vector<std::string> warnings;

  Snapshot snapshot() const { return static_cast<const Snapshot&>(*this); }
  // Files one standard-error line as a start-up stage or into the tail.
  void record_stderr_line(std::string_view line);
  StartupTrace startup_trace() const;
  Failure failure_of(std::string kind, std::string message) const;
  // Puts the current tail after the marker at the end of the failure's message, replacing a
  // tail appended before.
  void append_stderr(Failure& failure) const;
  // Adds a supervisor warning (at most 8, each cut to 256 characters).
  void add_warning(std::string_view warning);
  // Live audio failed: keeps the first reason, empties the queue.
  void live_failed(std::string reason);
};

// Capacity one, no data: a pending signal absorbs further sends. `wake` (once the stop flag is
// set) ends every wait of the receiver without a signal, so that it looks at the flag again.
class PollChannel {
 public:
  enum class Receive { signal, closed, woken };
  void send();
  void close();
  void wake();
  // Waits, without a time limit, for a signal, the close or a wake.
  Receive receive();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
  bool woken_ = false;
};

// The owner thread's wake-up: an event counter it can wait on together with the helper's exit.
class OwnerWake {
 public:
  OwnerWake();
  void notify();
  // Readable while a wake is pending; -1 when the counter could not be made (the owner then
  // looks at the flag on a short timer instead).
  int fd() const { return fd_.get(); }
  void drain();

 private:
  sys::UniqueFd fd_;
};

struct Shared {
  std::mutex mutex;
  State state;
  std::condition_variable changed;
  std::atomic<bool> stop{false};
  std::atomic<std::uint8_t> readers{STDOUT_READER | STDERR_READER};
  std::atomic<std::uint64_t> next_id{1};
  PollChannel poll;
  OwnerWake owner_wake;
  Deadlines deadlines;

  // Sets `stop` and wakes the control writer and the owner thread. Safe with or without the
  // lock held.
  void request_stop();

  // Records the failure when it is the first (see CONTROL_WRITE_FAILED for the exceptions,
  // made at the exit); sets `stop` and wakes every waiter. Takes the lock itself.
  void fail(std::string kind, std::string message);
  // Sets `exited` and `stop` and wakes every waiter.
  void mark_exited();
};

// The thread bodies.
void supervise(process::SpawnOptions command, std::filesystem::path dir, std::shared_ptr<Shared> shared);
void read_output(sys::UniqueFd out, std::shared_ptr<Shared> shared);
void read_diagnostics(sys::UniqueFd err, std::shared_ptr<Shared> shared);
void write_control(sys::UniqueFd in, std::shared_ptr<Shared> shared);

// Applies one status line's reply under the lock (fields, then live audio).
void apply_reply(State& state, worker::Response reply);

}  // namespace meeting_media_host
