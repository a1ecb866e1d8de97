#include "app/usage_flush.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/console.hpp"
#include "shell/app.hpp"
#include "common/scope_exit.hpp"

namespace usage_flush {

std::atomic<bool> flush_notified{false};
panic_guard::Mutex<std::unique_ptr<ConfirmSender>> CONFIRM_SENDER;

namespace {
// Set by a second exit signal; never reset.
std::atomic<bool> flush_cut_short{false};
// The channel the running handshake waits on, so that a second exit signal can end the wait.
panic_guard::Mutex<std::optional<one_shot::Receiver<std::monostate>>> WAITING_CHANNEL;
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

  auto [confirm_sender, channel] = one_shot::channel<std::monostate>();
  {
    auto sender = panic_guard::lock_recovered(CONFIRM_SENDER, "usage flush sender");
    *sender = std::make_unique<ConfirmSender>(std::move(confirm_sender));
  }
  *panic_guard::lock_recovered(WAITING_CHANNEL, "usage flush waiting channel") = channel;
  // A second exit signal that came before the wait began has already cut it short.
  if (flush_cut_short.load()) channel.abandon();

  if (auto failure = emit()) {
    console::err("[usage_flush] Failed to emit app-exit-requested: {}", *failure);
  }

  switch (channel.wait_for(flush_timeout())) {
    case one_shot::Received::value:
      console::out("[usage_flush] Frontend confirmed flush");
      break;
    case one_shot::Received::timed_out:
      console::err("[usage_flush] Timed out waiting for frontend flush; proceeding");
      break;
    case one_shot::Received::disconnected:
      console::err("[usage_flush] Confirm channel disconnected; proceeding");
      break;
    case one_shot::Received::abandoned:
      console::err("[usage_flush] Exit signalled again; proceeding without the frontend's confirmation");
      break;
  }

  channel.close();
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
  // Abandoning never blocks, so it is done under the slot's lock.
  auto channel = panic_guard::lock_recovered(WAITING_CHANNEL, "usage flush cut short");
  if (*channel) (*channel)->abandon();
}

void confirm_usage_flush() {
  auto sender = panic_guard::lock_recovered(CONFIRM_SENDER, "confirm_usage_flush");
  if (*sender) (void)(*sender)->send(std::monostate{});
}

}  // namespace usage_flush
