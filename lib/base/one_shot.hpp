// One value handed once from one thread to another: the result of a background lookup, the
// pages' confirmation of an exit, what a reader thread collected. The sending end never blocks
// and closes the channel when it goes, so a sender that dies without sending ends the wait at
// once; the receiving end waits with a bound, can give up waiting (`abandon`, from any thread)
// and can refuse what comes later (`close`). Once its value is taken, the channel is spent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace one_shot {

enum class Received {
  value,         // the value is there (`take` it)
  timed_out,     // nothing within the time, the sender is still there
  disconnected,  // the sender went without sending, or the value was taken before
  abandoned,     // `abandon` ended the wait
};

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_alive = true;
  bool closed = false;  // the receiver refuses further values
  bool spent = false;   // the value was taken
  bool abandoned = false;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->changed.notify_all();
  }

  // Sends the value without blocking; false (and dropped) when one was sent before or the
  // receiver closed the channel.
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->spent || state_->value) return false;
      state_->value = std::move(value);
    }
    state_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<State<T>> state_;
};

// Copies share the one receiving end: one thread waits on it while another may abandon it.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}

  // Waits at most `timeout` for the value (or the sender's end, or `abandon`).
  template <class Rep, class Period>
  Received wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return ready(); });
    if (state_->abandoned) return Received::abandoned;
    if (state_->value) return Received::value;
    return state_->spent || !state_->sender_alive ? Received::disconnected : Received::timed_out;
  }

  // The value when it is there (the channel is spent then), without waiting.
  std::optional<T> take() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->value) return std::nullopt;
    state_->spent = true;
    return std::exchange(state_->value, std::nullopt);
  }

  // Refuses what is sent from now on.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

  // Ends the wait at once without a value, now and for later waits.
  void abandon() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->abandoned = true;
    }
    state_->changed.notify_all();
  }

 private:
  bool ready() const { return state_->value || state_->spent || !state_->sender_alive || state_->abandoned; }
  std::shared_ptr<State<T>> state_;
};

// A new channel's two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace one_shot
