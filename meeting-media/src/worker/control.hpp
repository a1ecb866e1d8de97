// The block shared by the recording's control loop and its three helper threads (the request
// reader, the status writer and the watchdog), and the queues between them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/wakeup.hpp"
#include "protocol.hpp"
#include "worker/queue.hpp"

namespace worker {

using Clock = std::chrono::steady_clock;

struct Control {
  const Clock::time_point started_at = Clock::now();
  std::atomic<std::uint64_t> input_ended_ms{0};
  std::atomic<std::uint64_t> stop_id{0};
  std::atomic<std::uint64_t> heartbeat_ms{1};
  std::atomic<bool> input_failed{false};
  std::atomic<bool> output_failed{false};
  std::atomic<bool> live_disable_requested{false};
  std::atomic<bool> frames_arrived{false};
  std::atomic<bool> watchdog_done{false};
  // Wake-ups of the control loop's wait (shared with its pipeline) and of the watchdog's.
  const std::shared_ptr<pipeline::Wakeup> loop_wakeup = std::make_shared<pipeline::Wakeup>();
  pipeline::Wakeup watchdog_wakeup;

  // Whole milliseconds since start, plus one, so that 0 can mean "not set".
  std::uint64_t clock_ms() const {
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count()) +
           1;
  }
  // Notes (once) that the owner's input has ended, which arms the stop deadline.
  void end_input() {
    std::uint64_t expected = 0;
    if (!input_ended_ms.compare_exchange_strong(expected, clock_ms())) return;
    watchdog_wakeup.notify();
    loop_wakeup->notify();
  }
};

using Requests = Queue<Request>;
using Outputs = Queue<Output>;

// One-shot acknowledgement from the writer.
struct Ack {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  void signal() {
    std::lock_guard lock(mutex);
    done = true;
    signalled.notify_all();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return signalled.wait_until(lock, deadline, [&] { return done; });
  }
};

}  // namespace worker
