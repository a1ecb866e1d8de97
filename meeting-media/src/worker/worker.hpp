#pragma once
// The recording mode (`--record`): capture into a new archive while answering the owner over
// the line protocol. The control loop runs on the main thread; a standard-input reader, a
// standard-output writer and a watchdog serve it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "protocol.hpp"

namespace pipeline {
class MediaPipeline;
}

namespace worker {

// Records into the new archive folder `archive_dir`, with system audio when `system`.
// Returns the process exit status (0, 1, 70 or 71).
int run_record(const std::filesystem::path& archive_dir, bool system);

// The recording itself; a failure carries its message and causes.
mm::Result<void> run(const std::filesystem::path& archive_dir, bool system);

// A bounded first-in-first-out queue between threads. Offers never wait: a full queue or one
// whose consumer has gone refuses them at once.
template <typename T>
class Queue {
 public:
  enum class Offer { taken, full, closed };
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  Offer offer(T item) {
    std::lock_guard lock(mutex_);
    if (consumer_gone_) return Offer::closed;
    if (items_.size() >= capacity_) return Offer::full;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return Offer::taken;
  }
  bool has_items() {
    std::lock_guard lock(mutex_);
    return !items_.empty();
  }
  std::optional<T> try_take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Waits for the next item; nothing once the producer has gone and the queue is empty.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || producer_gone_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  template <typename Rep, typename Period>
  std::optional<T> take_for(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !items_.empty() || producer_gone_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close_producer() {
    std::lock_guard lock(mutex_);
    producer_gone_ = true;
    ready_.notify_all();
  }
  void close_consumer() {
    std::lock_guard lock(mutex_);
    consumer_gone_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool producer_gone_ = false;
  bool consumer_gone_ = false;
};

// Turns the preview's output into audio packets for one answer, checking that they follow
// the packets already sent (`next_pts_ns`). Any inconsistency switches the preview off.
std::vector<Audio> take_audio(pipeline::MediaPipeline& pipeline, std::uint64_t& next_pts_ns);

// Writes the terminal record into the archive folder without replacing one, durably.
mm::Result<void> write_terminal(const std::filesystem::path& archive_dir, const State& state);

}  // namespace worker
