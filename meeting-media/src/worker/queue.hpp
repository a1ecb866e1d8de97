// A bounded first-in-first-out queue between the recording's threads. Offers never wait: a
// full queue, or one whose consumer has gone, refuses them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace worker {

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

}  // namespace worker
