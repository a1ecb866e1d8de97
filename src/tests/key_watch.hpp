// The keyboard state as the X server reports it, read the way the program's key pollers read
// it: a test holds a key until the program has been handed a reading with it down, never for a
// fixed time that a loaded machine may not meet.
#pragma once

#include <bitset>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/key_state.hpp"
#include "support/wait_until.hpp"

namespace test_support {

// A key poller of the test's own. In the process of the pollers it watches for, it shares their
// thread and is handed the same reading each period: once it has seen a reading, and one reading
// more, every poller of the process has been handed that reading too, however late the thread or
// the X server ran. For a program of its own it sees what the X server reports, at the same
// period as the program's poller.
class KeyWatch {
 public:
  explicit KeyWatch(std::vector<std::string> keys) : keys_(keys) {
    auto poller = shell::keys::KeyPoller::start(
        "key watch", std::move(keys),
        [this](const shell::keys::KeyboardState& keyboard, const std::bitset<256>& down) {
          std::lock_guard lock(mutex_);
          ++readings_;
          down_.clear();
          for (const auto& key : keys_)
            if (keyboard.down(down, key)) down_.insert(key);
        });
    if (poller) poller_.emplace(std::move(*poller));
  }
  bool started() const { return poller_.has_value(); }
  void stop() { poller_.reset(); }

  // Waits until a reading shows exactly `keys` down (of those watched), then for one reading more.
  bool shows(std::set<std::string> keys) {
    std::size_t at = 0;
    if (!test_support::wait_until([&] {
          std::lock_guard lock(mutex_);
          at = readings_;
          return down_ == keys;
        }))
      return false;
    return readings_after(at + 1);
  }
  // Waits until `count` readings have been made since the watch started.
  bool readings_after(std::size_t count) {
    return test_support::wait_until([&] {
      std::lock_guard lock(mutex_);
      return readings_ >= count;
    });
  }
  std::size_t readings() {
    std::lock_guard lock(mutex_);
    return readings_;
  }

 private:
  std::vector<std::string> keys_;
  std::mutex mutex_;
  std::size_t readings_ = 0;
  std::set<std::string> down_;
  std::optional<shell::keys::KeyPoller> poller_;
};

}  // namespace test_support
