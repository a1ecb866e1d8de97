// Wakes a waiting loop early: the control loop's wait in `MediaPipeline::pump` (signalled by
// the capture buses for the messages that need handling at once, and by the request reader
// for each request) and the watchdog's wait between checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pipeline {

class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    changed_.notify_one();
  }
  // Waits until signalled or `wait` has passed; consumes the signal.
  void wait_for(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

}  // namespace pipeline
