#include "meeting_audio/meeting_audio_commands.hpp"

#include <atomic>
#include <thread>

#include "base/logging.hpp"
#include "base/threads.hpp"

namespace meeting_audio_commands {

namespace {

std::atomic<std::uint64_t> OWNER_EPOCH{0};

constexpr auto RETIRE_TIMEOUT = std::chrono::seconds(5);

std::atomic<std::int64_t> prewarm_delay_ms{10'000};
std::atomic<std::uint64_t> prewarm_runs{0};

}  // namespace

std::uint64_t current_owner_epoch() { return OWNER_EPOCH.load(); }

void retire_recording_owner() {
    std::uint64_t previous = OWNER_EPOCH.fetch_add(1);
    threads::spawn_or_panic("", [previous] {
        shutdown_owner(true, previous, std::chrono::duration_cast<std::chrono::milliseconds>(RETIRE_TIMEOUT));
    });
}

void shutdown_owner(bool only_for_epoch, std::uint64_t epoch, std::chrono::milliseconds timeout) {
    (void)only_for_epoch;
    (void)epoch;
    (void)timeout;
    // No recording session exists yet. When the recording host lands, this finds the active
    // session (matching `epoch` when `only_for_epoch`), asks its helper to stop and checks the
    // session every 10 ms until the helper has exited or `timeout` has passed.
}

namespace detail {

void spawn_registry_prewarm(std::move_only_function<void()> prewarm) {
    auto started = threads::spawn_thread("meeting-media-prewarm", [prewarm = std::move(prewarm)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(prewarm_delay_ms.load()));
        // The registry pre-warm of the packaged helper runtime goes here.
        prewarm();
        prewarm_runs.fetch_add(1);
    });
    if (!started) {
        logging::get("meeting_audio_commands")->warn("[MeetingMedia] Registry pre-warm not started: {}", started.error());
    }
}

}  // namespace detail

#ifdef TOVRANE_TEST_BUILD
void set_prewarm_delay_for_tests(std::chrono::milliseconds delay) { prewarm_delay_ms = delay.count(); }
std::uint64_t prewarm_runs_for_tests() { return prewarm_runs.load(); }
#endif

}  // namespace meeting_audio_commands
