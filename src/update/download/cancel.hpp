// The cancel channel of one installer download: a single boolean, false at first, with one
// sending side (kept in the progress record) and one receiving side (held by the download
// task). The download counts as cancelled when the value becomes true or the sending side is
// gone. Waits on the receiving side end at once on cancellation: a back-off sleeps on it, and
// an HTTP exchange registers a waker that interrupts its poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/http_client.hpp"

namespace update {

struct CancelState;

class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::shared_ptr<CancelState> state);
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  // Whether the receiving side still exists.
  bool receiver_alive() const;
  // Sets the value to true (the receiver sees a cancellation).
  void cancel() const;

 private:
  void drop();
  std::shared_ptr<CancelState> state_;
};

class CancelReceiver final : public http::CancelSignal {
 public:
  CancelReceiver() = default;
  explicit CancelReceiver(std::shared_ptr<CancelState> state);
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&& other) noexcept;
  CancelReceiver(const CancelReceiver&) = delete;
  CancelReceiver& operator=(const CancelReceiver&) = delete;
  ~CancelReceiver();

  // True when the value is true or the sending side is gone (checked without waiting).
  bool cancelled() const override;
  // Waits `duration` or until cancelled; true when cancelled (cancellation wins a tie).
  bool wait_for(std::chrono::milliseconds duration) const;
  // Completes when cancelled (`update::wait_for_cancel`).
  void wait() const;

  // Registers `wake` to be called (from the cancelling thread) on cancellation; the returned
  // token unregisters it. `wake` must be cheap and must not block.
  using WakeToken = std::shared_ptr<void>;
  WakeToken on_cancel(std::function<void()> wake) const override;

 private:
  void drop();
  std::shared_ptr<CancelState> state_;
};

struct CancelChannel {
  CancelSender sender;
  CancelReceiver receiver;
};

// A new channel with the value false.
CancelChannel new_cancel_channel();

// `update::wait_for_cancel`: completes when cancelled; never fails.
void wait_for_cancel(const CancelReceiver& receiver);

}  // namespace update
