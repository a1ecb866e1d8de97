#include "app/usage_flush.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/console.hpp"
#include "shell/app.hpp"
#include "common/scope_exit.hpp"

namespace usage_flush {

struct ConfirmChannel::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool has_message = false;
  int senders = 0;
  bool closed = false;
  bool abandoned = false;
};

ConfirmChannel::ConfirmChannel() : state_(std::make_shared<State>()) {}

std::shared_ptr<ConfirmChannel> ConfirmChannel::create() {
  return std::shared_ptr<ConfirmChannel>(new ConfirmChannel());
}

ConfirmChannel::Sender::Sender(std::shared_ptr<ConfirmChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->state_->mutex);
  ++channel_->state_->senders;
}

ConfirmChannel::Sender::~Sender() {
  auto& state = *channel_->state_;
  {
    std::lock_guard lock(state.mutex);
    --state.senders;
  }
  state.cv.notify_all();
}

bool ConfirmChannel::Sender::try_send() {
  auto& state = *channel_->state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed || state.has_message) return false;
    state.has_message = true;
  }
  state.cv.notify_all();
  return true;
}

ConfirmChannel::Received ConfirmChannel::recv_timeout(std::chrono::milliseconds timeout) {
  auto& state = *state_;
  std::unique_lock lock(state.mutex);
  state.cv.wait_for(lock, timeout,
                    [&] { return state.has_message || state.senders == 0 || state.abandoned; });
  if (state.abandoned) return Received::abandoned;
  if (state.has_message) {
    state.has_message = false;
    return Received::message;
  }
  return state.senders == 0 ? Received::disconnected : Received::timed_out;
}

void ConfirmChannel::disconnect() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

void ConfirmChannel::abandon() {
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->cv.notify_all();
}

std::atomic<bool> flush_notified{false};
panic_guard::Mutex<std::unique_ptr<ConfirmChannel::Sender>> CONFIRM_SENDER;

namespace {
// Set by a second exit signal; never reset.
std::atomic<bool> flush_cut_short{false};
// The channel the running handshake waits on, so that a second exit signal can end the wait.
panic_guard::Mutex<std::shared_ptr<ConfirmChannel>> WAITING_CHANNEL;
// The first handshake has finished (its waiters may let the exit through).
std::mutex FINISHED_MUTEX;
std::condition_variable FINISHED_CV;
bool HANDSHAKE_FINISHED = false;
std::atomic<std::int64_t> flush_timeout_ms{2500};
}  // namespace

std::chrono::milliseconds flush_timeout() {
  return std::chrono::milliseconds(flush_timeout_ms.load());
}

#ifdef TOVRANE_TEST_BUILD
void testing::set_flush_timeout(std::chrono::milliseconds timeout) {
  flush_timeout_ms = timeout.count();
}
#endif

void notify_and_wait(const std::function<std::optional<std::string>()>& emit) {
  if (flush_notified.exchange(true)) {
    // A later quit request: the pages were asked already. Let the first handshake finish
    // before this caller moves on to the clean-up and the exit, so the pages still get
    // their flush.
    std::unique_lock lock(FINISHED_MUTEX);
    FINISHED_CV.wait(lock, [] { return HANDSHAKE_FINISHED; });
    return;
  }

  // However this handshake ends (even by a failure), later callers must not wait forever.
  const sys::ScopeExit mark_finished([] {
    {
      std::lock_guard lock(FINISHED_MUTEX);
      HANDSHAKE_FINISHED = true;
    }
    FINISHED_CV.notify_all();
  });

  auto channel = ConfirmChannel::create();
  {
    auto sender = panic_guard::lock_recovered(CONFIRM_SENDER, "usage flush sender");
    *sender = std::make_unique<ConfirmChannel::Sender>(channel);
  }
  *panic_guard::lock_recovered(WAITING_CHANNEL, "usage flush waiting channel") = channel;
  // A second exit signal that came before the wait began has already cut it short.
  if (flush_cut_short.load()) channel->abandon();

  if (auto failure = emit()) {
    console::err("[usage_flush] Failed to emit app-exit-requested: {}", *failure);
  }

  switch (channel->recv_timeout(flush_timeout())) {
    case ConfirmChannel::Received::message:
      console::out("[usage_flush] Frontend confirmed flush");
      break;
    case ConfirmChannel::Received::timed_out:
      console::err("[usage_flush] Timed out waiting for frontend flush; proceeding");
      break;
    case ConfirmChannel::Received::disconnected:
      console::err("[usage_flush] Confirm channel disconnected; proceeding");
      break;
    case ConfirmChannel::Received::abandoned:
      console::err("[usage_flush] Exit signalled again; proceeding without the frontend's confirmation");
      break;
  }

  channel->disconnect();
  panic_guard::lock_recovered(WAITING_CHANNEL, "usage flush waiting channel clear")->reset();
  {
    auto sender = panic_guard::lock_recovered(CONFIRM_SENDER, "usage flush sender clear");
    sender->reset();
  }
}

void notify_frontend_flush_and_wait(const shell::AppHandle& app) {
  notify_and_wait([&]() -> std::optional<std::string> {
    try {
      app.emit("app-exit-requested", nullptr);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  });
}

void cut_short() {
  flush_cut_short.store(true);
  if (auto channel = *panic_guard::lock_recovered(WAITING_CHANNEL, "usage flush cut short"))
    channel->abandon();
}

void confirm_usage_flush() {
  auto sender = panic_guard::lock_recovered(CONFIRM_SENDER, "confirm_usage_flush");
  if (*sender) (void)(*sender)->try_send();
}

}  // namespace usage_flush
