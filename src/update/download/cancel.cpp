/*
 * Implements a one-shot cancel signal between a sender and a receiver that share one mutex-guarded
 * state. Cancelling, or losing the sender, wakes threads blocked on the condition variable and
 * calls the registered wakers. Nothing resets the signal, so each new job needs a new channel.
 */
#include "update/download/cancel.hpp"

#include <condition_variable>
#include <list>
#include <mutex>

namespace update {

struct CancelState {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::list<std::function<void()>> wakers;

  // Requires the mutex. A vanished sender counts as a cancellation, so work does not go on when
  // nobody is left to stop it.
  bool cancelled_locked() const { return value || !sender_alive; }

  // Called with the mutex held; the wakers only signal (curl_multi_wakeup), they never lock.
  void notify_locked() {
    changed.notify_all();
    // May run twice for one waker, once on cancel() and again when the sender goes, so wakers must
    // tolerate repeats.
    for (auto& wake : wakers) wake();
  }
};

CancelSender::CancelSender(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  // Without this test, self-assignment would drop the state and cancel its own channel. Assigning
  // another sender cancels the channel held until then.
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() {
  drop();
}

void CancelSender::drop() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
  state_->notify_locked();
  state_.reset();
}

bool CancelSender::receiver_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_alive;
}

void CancelSender::cancel() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->value = true;
  state_->notify_locked();
}

CancelReceiver::CancelReceiver(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelReceiver::~CancelReceiver() {
  drop();
}

void CancelReceiver::drop() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_.reset();
}

bool CancelReceiver::cancelled() const {
  // A default-constructed or moved-from receiver has no state and reads as cancelled, so waits on
  // it return at once.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled_locked();
}

bool CancelReceiver::wait_for(std::chrono::milliseconds duration) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before sleeping and after each wake-up, so an earlier cancellation
  // returns immediately and a spurious wake-up does not end the wait.
  return state_->changed.wait_for(lock, duration, [&] { return state_->cancelled_locked(); });
}

void CancelReceiver::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->cancelled_locked(); });
}

// Registering after a cancellation does not call the waker, so check cancelled() afterwards. Never
// release the token inside the waker: its deleter takes the mutex already held there.
CancelReceiver::WakeToken CancelReceiver::on_cancel(std::function<void()> wake) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  // List iterators stay valid while other entries come and go, so each token can erase exactly its
  // own waker.
  auto it = state_->wakers.insert(state_->wakers.end(), std::move(wake));
  auto state = state_;
  // The token's deleter unregisters the waker under the same mutex that calls it, so a waker
  // is never called after its exchange is gone.
  return WakeToken(static_cast<void*>(nullptr), [state, it](void*) {
    std::lock_guard guard(state->mutex);
    state->wakers.erase(it);
  });
}

// Keep the returned sender for as long as the work should run; destroying it cancels the receiver.
CancelChannel new_cancel_channel() {
  auto state = std::make_shared<CancelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

void wait_for_cancel(const CancelReceiver& receiver) {
  receiver.wait();
}

}  // namespace update
