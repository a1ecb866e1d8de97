// One recording run of the meeting helper, supervised: `Session::spawn_command` starts the
// prepared helper command with its three standard streams on pipes under an owner thread
// ("meeting-media-owner") with one thread per pipe, and keeps one shared state that those
// threads update and the recording commands read: progress and levels, the start flag, the
// queue of live audio for the page's polls, the first failure, the start-up stages and the
// standard-error tail, and after the exit the archive's diagnostics. The owner enforces a start
// deadline (12 s) and forced termination (4 s after a stop), classifies the exit, and leaves
// `host-failure-<pid>.json` in the archive folder when the run failed. The supervisor sends only
// `poll` (one per page poll, at most one outstanding) and `stop` request lines.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/process.hpp"
#include "meeting_media_host/records.hpp"

namespace meeting_media_host {

// One live audio packet: 16-bit little-endian mono samples at 16 kHz (2 bytes = 62,500 ns).
using Packet = worker::Audio;

// What callers see of a run, copied under the lock.
struct Snapshot {
  std::optional<NativeDiagnostics> diagnostics;  // once the exit of a launched helper was handled
  std::optional<std::string> first_warning;      // the first one, cut to 1024 characters
  std::optional<std::string> live_failure;       // why live audio stopped (the first reason)
  std::optional<std::string> reason;             // of the last "stopped" status line
  std::optional<Failure> failure;                // the first recorded failure
  std::optional<std::uint32_t> pid;
  std::uint64_t captured_frames = 0;
  std::array<double, 2> levels{0.0, 0.0};  // microphone, system; each in [0, 1]
  std::uint64_t quality_warnings = 0;
  bool started = false;  // a "recording" line with frames was applied
  bool exited = false;   // reaped and handled, or the launch failed
};

// The deadlines of a run. Test builds may shorten them; a release build always uses these.
struct Deadlines {
  std::chrono::milliseconds startup{12000};     // start deadline, from the launch
  std::chrono::milliseconds forced_stop{4000};  // kill this long after the stop was seen
  std::chrono::milliseconds stop_grace{1000};   // Session::stop waits forced_stop + this
  std::chrono::milliseconds reader_drain{500};  // wait for both readers after the exit
};
Deadlines deadlines();

struct Shared;

class Session {
 public:
  // Starts supervising `command` (program, `--record <dir>` [--system], environment, working
  // folder); its standard streams are set to pipes here. `dir` must be absolute and new:
  // "Recording directory must be absolute and new". Returns at once.
  static std::expected<Session, std::string> spawn_command(process::SpawnOptions command,
                                                           const std::filesystem::path& dir);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Requests the stop and closes the poll channel; the owner thread finishes the run.
  ~Session();

  // Waits (at most the start deadline) until the helper delivers audio, fails or exits.
  std::expected<Snapshot, Failure> wait_started() const;
  // Asks for one `poll` line unless stopping (a pending ask is not repeated), then take().
  std::pair<Snapshot, std::vector<Packet>> poll() const;
  // Drains the live queue (oldest first) and copies the snapshot.
  std::pair<Snapshot, std::vector<Packet>> take() const;
  Snapshot snapshot() const;
  void request_stop() const;
  // Requests the stop and waits (forced_stop + stop_grace) for the handled exit; "reap_timeout"
  // when the helper was not reaped in time (returned only).
  std::expected<std::pair<Snapshot, std::vector<Packet>>, Failure> stop() const;

 private:
  explicit Session(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Deadlines of sessions spawned from now on.
void set_deadlines(Deadlines deadlines);
// The start deadline alone, the others kept.
void set_startup_deadline(std::chrono::milliseconds startup);
// While set, the owner thread cannot start its pipe threads.
void refuse_pipe_threads(bool refuse);
// While set, no session reports its passed start deadline (the owner thread and wait_started
// look again every 10 ms); once cleared, a deadline that has passed is reported at once.
void hold_startup_deadline(bool hold);
}  // namespace testing
#endif

}  // namespace meeting_media_host
