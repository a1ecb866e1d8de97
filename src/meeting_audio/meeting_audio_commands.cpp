/*
 * Keeps an owner epoch and runs the delayed registry pre-warm on a thread of its own. Retiring the
 * owner advances the epoch and calls the shutdown step on another thread, where it returns at
 * once.
 */
#include "meeting_audio/meeting_audio_commands.hpp"

#include <atomic>
#include <thread>

#include "base/logging.hpp"
#include "base/threads.hpp"

namespace meeting_audio_commands {

namespace {

std::atomic<std::uint64_t> OWNER_EPOCH{0};

constexpr auto RETIRE_TIMEOUT = std::chrono::seconds(5);

std::atomic<std::int64_t> PREWARM_DELAY_MS{10'000};
std::atomic<std::uint64_t> PREWARM_RUNS{0};

}  // namespace

std::uint64_t current_owner_epoch() {
  return OWNER_EPOCH.load();
}

void retire_recording_owner() {
  std::uint64_t previous = OWNER_EPOCH.fetch_add(1);
  threads::spawn_or_panic("", [previous] {
    shutdown_owner(true, previous, std::chrono::duration_cast<std::chrono::milliseconds>(RETIRE_TIMEOUT));
  });
}

void shutdown_owner(bool, std::uint64_t, std::chrono::milliseconds) {
  // This program starts no recording session, so no session ever matches.
}

namespace detail {

void spawn_registry_prewarm(std::move_only_function<void()> prewarm) {
  // The delay is read inside the new thread, so the caller never waits for it. The lambda is
  // `mutable` because calling the stored function needs non-const access.
  auto started = threads::spawn_thread("meeting-media-prewarm", [prewarm = std::move(prewarm)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(PREWARM_DELAY_MS.load()));
    prewarm();
    // Counted after the call returns, so a higher count means a pre-warm has finished, not merely
    // begun.
    PREWARM_RUNS.fetch_add(1);
  });
  // A thread that cannot be started costs only the pre-warm: the failure is logged and not passed
  // to the caller.
  if (!started) {
    logging::get("meeting_audio_commands")
        ->warn("[MeetingMedia] Registry pre-warm not started: {}", started.error());
  }
}

}  // namespace detail

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_prewarm_delay(std::chrono::milliseconds delay) {
  PREWARM_DELAY_MS = delay.count();
}
std::uint64_t prewarm_runs() {
  return PREWARM_RUNS.load();
}
}  // namespace testing
#endif

}  // namespace meeting_audio_commands
