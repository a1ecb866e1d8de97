/*
 * Builds the GStreamer registry ahead of time on a background thread, by running the helper once
 * with `--check-runtime`. The thread sleeps, calls prewarm_registry, and passes the resulting
 * PrewarmOutcome to finish_prewarm before logging and printing it. prewarm_registry does not clear
 * the shared running flag itself, so whoever calls it has to call finish_prewarm afterwards,
 * whatever the outcome.
 */
#include "meeting_audio_commands/prewarm.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/threads.hpp"
#include "meeting_audio_commands/active_recording.hpp"
#include "meeting_audio_commands/host.hpp"
#include "meeting_audio_commands/prewarm_state.hpp"

namespace meeting_audio_commands {

namespace {

// Read once, when the thread begins its wait; a later change does not shorten or extend a wait
// already under way.
std::atomic<std::int64_t> prewarm_delay_ms{10'000};
// The check run's budget.
constexpr std::chrono::seconds PREWARM_BUDGET{120};
std::atomic<std::uint64_t> finished_prewarms{0};

// Whole milliseconds, rounded down.
std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) {
  // 1,999,999 ns gives 1, and anything below a millisecond gives 0. The unsigned cast relies on a
  // duration that is not negative, which holds for steady_clock differences.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Merges several lambdas into one callable, so std::visit picks the one matching the held
// alternative. An alternative added without a lambda for it fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string PrewarmOutcome::summary() const {
  return std::visit(Overloaded{
                        [](const RegistryExists&) { return std::string("skipped: registry already built"); },
                        [](const RuntimeUnavailable& u) {
                          return fmt::format("skipped: runtime unavailable: {}", logging::escaped(u.error));
                        },
                        [](const RecordingActive&) { return std::string("skipped: a recording is active"); },
                        [](const Built& b) { return fmt::format("built in {} ms", whole_ms(b.elapsed)); },
                        [](const Failed& f) {
                          return fmt::format("failed after {} ms: {}", whole_ms(f.elapsed),
                                             logging::escaped(f.error));
                        },
                    },
                    value);
}

// A run of 2,345,678,901 ns that succeeds gives "registry_prewarm:ok:2345ms". The failure note
// carries only the time; the error text appears in summary alone.
std::optional<std::string> PrewarmOutcome::note() const {
  return std::visit(Overloaded{
                        [](const RegistryExists&) -> std::optional<std::string> { return std::nullopt; },
                        [](const RuntimeUnavailable&) -> std::optional<std::string> { return std::nullopt; },
                        [](const RecordingActive&) -> std::optional<std::string> {
                          return std::string("registry_prewarm:skipped_recording");
                        },
                        [](const Built& b) -> std::optional<std::string> {
                          return fmt::format("registry_prewarm:ok:{}ms", whole_ms(b.elapsed));
                        },
                        [](const Failed& f) -> std::optional<std::string> {
                          return fmt::format("registry_prewarm:failed:{}ms", whole_ms(f.elapsed));
                        },
                    },
                    value);
}

PrewarmOutcome prewarm_registry(const shell::AppHandle& app) {
  auto dirs = host::media_dirs(app);
  if (!dirs) return {PrewarmOutcome::RuntimeUnavailable{std::move(dirs.error())}};
  auto prepared = host::media_launch(dirs->runtime, dirs->support);
  if (!prepared) return {PrewarmOutcome::RuntimeUnavailable{std::move(prepared.error())}};
  host::add_args(prepared->command, {"--check-runtime"});
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing registry,
  // and the content is not looked at. If the status cannot be determined, `ec` is set and the
  // pre-warm goes ahead.
  if (std::filesystem::symlink_status(prepared->registry, ec).type() !=
          std::filesystem::file_type::not_found &&
      !ec) {
    return {PrewarmOutcome::RegistryExists{}};
  }
  // Asked last, right before the run, so that a recording begun during the steps above still
  // prevents it.
  if (!begin_prewarm_unless_recording()) return {PrewarmOutcome::RecordingActive{}};
  const auto started = std::chrono::steady_clock::now();
  auto ran = host::run_background(std::move(prepared->command), PREWARM_BUDGET);
  // Taken before the result is examined, so success and failure both report the time spent.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!ran) return {PrewarmOutcome::Failed{elapsed, std::move(ran.error())}};
  return {PrewarmOutcome::Built{elapsed}};
}

void finish_prewarm(const PrewarmOutcome& outcome) {
  // Also runs for skipped outcomes, where lowering the flag does no more than confirm that nothing
  // is running.
  finish_prewarm_state(outcome.note());
}

void spawn_registry_prewarm(const shell::AppHandle& app) {
  // The handle is captured by copy, because the thread uses it long after this call has returned.
  detail::spawn_registry_prewarm([app] { return prewarm_registry(app); });
}

namespace detail {

void spawn_registry_prewarm(std::move_only_function<PrewarmOutcome()> prewarm) {
  // The lambda is mutable because calling a std::move_only_function of this signature needs
  // non-const access to it.
  auto started = threads::spawn_thread("meeting-media-prewarm", [prewarm = std::move(prewarm)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(prewarm_delay_ms.load()));
    // Stands as the result if `prewarm` throws before the assignment: the line then reads "failed
    // after 0 ms: panicked" and the note "registry_prewarm:failed:0ms".
    PrewarmOutcome outcome{PrewarmOutcome::Failed{std::chrono::nanoseconds(0), "panicked"}};
    try {
      outcome = prewarm();
    } catch (...) {
      // A fault inside the pre-warm counts as a failed pre-warm, reported like one.
    }
    // Comes before the reporting, so the shared state is already settled when the line appears.
    finish_prewarm(outcome);
    const std::string line = fmt::format("[MeetingMedia] Registry pre-warm {}", outcome.summary());
    auto log = logging::get("meeting_audio_commands");
    if (outcome.failed()) {
      log->warn("{}", line);
      console::err(line);
    } else {
      log->info("{}", line);
      console::out(line);
    }
    // Counted last: whoever sees the number rise knows that the state is recorded and the line
    // written.
    finished_prewarms.fetch_add(1);
  });
  // Without a thread there is no outcome: the state and the counter stay as they were, and the
  // caller sees no error.
  if (!started) {
    logging::get("meeting_audio_commands")
        ->warn("[MeetingMedia] Registry pre-warm not started: {}", started.error());
  }
}

}  // namespace detail

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Has to be called before the pre-warm thread reads the delay to affect that run.
void set_prewarm_delay(std::chrono::milliseconds delay) {
  prewarm_delay_ms = delay.count();
}
// Counts skipped and failed pre-warms as well as built ones.
std::uint64_t prewarm_runs() {
  return finished_prewarms.load();
}
}  // namespace testing
#endif

}  // namespace meeting_audio_commands
