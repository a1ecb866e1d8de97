// The exit handshake with the pages: they are told `app-exit-requested`, flush their unsaved
// usage data and confirm with the command `confirm_usage_flush`; the exit waits at most 2.5 s.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/one_shot.hpp"
#include "base/poison_mutex.hpp"

namespace shell {
class AppHandle;
}

namespace usage_flush {

// The pages' confirmation: an empty message, sent once.
using ConfirmSender = one_shot::Sender<std::monostate>;

// The pages have been asked to flush once; never reset.
extern std::atomic<bool> flush_notified;
// Present only while the handshake waits for the pages.
extern panic_guard::Mutex<std::unique_ptr<ConfirmSender>> CONFIRM_SENDER;

// How long the handshake waits for the pages (2.5 s).
std::chrono::milliseconds flush_timeout();
#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_flush_timeout(std::chrono::milliseconds timeout);
}  // namespace testing
#endif

// Emits `app-exit-requested` to the pages and waits for their confirmation (at most 2.5 s).
// A later caller does not notify again; it waits until the first handshake has finished.
void notify_frontend_flush_and_wait(const shell::AppHandle& app);

// Same, with the emit step given as a function that returns an error text on failure.
void notify_and_wait(const std::function<std::optional<std::string>()>& emit);

// A second exit signal: the handshake stops waiting for the pages now, or does not wait at all
// when it has not begun yet, so the clean-up follows at once.
void cut_short();

// Body of the page command `confirm_usage_flush`: sends one confirmation when a handshake
// waits; otherwise does nothing.
void confirm_usage_flush();

}  // namespace usage_flush
