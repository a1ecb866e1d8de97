#include "worker/worker.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "archive/archive.hpp"
#include "archive/files.hpp"
#include "base/fd_io.hpp"
#include "capture/pipeline.hpp"
#include "base/startup.hpp"
#include "base/try.hpp"

namespace worker {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto PUMP_BUDGET = 50ms;
constexpr auto STALL_GAP = 1s;
constexpr std::size_t MAX_ANSWER_BYTES = 160000;
constexpr std::size_t MAX_FINAL_PACKETS = 500;
constexpr std::uint64_t SAMPLE_NS = 62500;
constexpr auto DRAIN_BUDGET = 250ms;
constexpr auto FINISH_BUDGET = 500ms;
constexpr auto FINAL_ACK_WAIT = 200ms;
constexpr std::uint64_t START_DEADLINE_MS = 10000;
constexpr std::uint64_t STOP_DEADLINE_MS = 3000;
constexpr std::uint64_t ENGINE_STALL_MS = 10000;
constexpr std::uint64_t PAUSE_GRACE_MS = 10000;
constexpr std::uint64_t WATCHDOG_PAUSE_MS = 1000;
// Longest sleep of the watchdog between checks; it wakes earlier for a deadline that falls
// sooner and when the control input ends.
constexpr std::uint64_t WATCHDOG_TICK_MS = 500;

// The block shared by the control loop and its three helper threads.
struct Control {
  const Clock::time_point started_at = Clock::now();
  std::atomic<std::uint64_t> input_ended_ms{0};
  std::atomic<std::uint64_t> stop_id{0};
  std::atomic<std::uint64_t> heartbeat_ms{1};
  std::atomic<bool> input_failed{false};
  std::atomic<bool> output_failed{false};
  std::atomic<bool> live_disable_requested{false};
  std::atomic<bool> frames_arrived{false};
  std::atomic<bool> watchdog_done{false};
  // Wake-ups of the control loop's wait (shared with its pipeline) and of the watchdog's.
  const std::shared_ptr<pipeline::Wakeup> loop_wakeup = std::make_shared<pipeline::Wakeup>();
  pipeline::Wakeup watchdog_wakeup;

  // Whole milliseconds since start, plus one, so that 0 can mean "not set".
  std::uint64_t clock_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count()) + 1;
  }
  void end_input() {
    std::uint64_t expected = 0;
    if (!input_ended_ms.compare_exchange_strong(expected, clock_ms())) return;
    watchdog_wakeup.notify();
    loop_wakeup->notify();
  }
};

using Requests = Queue<Request>;
using Outputs = Queue<Output>;

// One-shot acknowledgement from the writer.
struct Ack {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  void signal() {
    std::lock_guard lock(mutex);
    done = true;
    signalled.notify_all();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return signalled.wait_until(lock, deadline, [&] { return done; });
  }
};

// Arms the watchdog's stop deadline on every way out of the recording once capture exists.
struct Shutdown {
  std::shared_ptr<Control> control;
  ~Shutdown() {
    if (control) control->end_input();
  }
};

void read_requests(std::shared_ptr<Control> control, std::shared_ptr<Requests> requests) {
  RequestReader reader(STDIN_FILENO);
  while (true) {
    auto next = reader.next();
    if (next.kind == RequestReader::Kind::end) break;
    if (next.kind == RequestReader::Kind::invalid) {
      control->input_failed = true;
      break;
    }
    if (next.request.command == Command::stop) {
      std::uint64_t expected = 0;
      control->stop_id.compare_exchange_strong(expected, next.request.id);
      break;
    }
    if (next.request.command == Command::disable_live) control->live_disable_requested = true;
    requests->offer(next.request);
    control->loop_wakeup->notify();
  }
  control->end_input();
  requests->close_producer();
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void write_outputs(std::shared_ptr<Control> control, std::shared_ptr<Outputs> outputs) {
  while (auto output = outputs->take()) {
    // Standard output is written unbuffered; a finished write is a flushed line.
    if (!write_all(STDOUT_FILENO, output->bytes)) {
      control->output_failed = true;
      control->loop_wakeup->notify();
      break;
    }
    if (output->ack) output->ack();
  }
  outputs->close_consumer();
}

[[noreturn]] void watchdog_exit(int code, const char* reason, std::uint64_t now) {
  startup::diagnostic("native_watchdog_exit code={} reason={} elapsed_ms={}", code, reason, now);
  ::_exit(code);
}

// Checks the deadlines whenever one of them can have passed (and at least every 500 ms). A
// check that comes more than a second after it was due means that the machine or the
// process was paused: the engine-stall deadline then waits for a grace period.
void watch(std::shared_ptr<Control> control) {
  std::uint64_t due = 0;
  std::uint64_t grace_until = 0;
  while (!control->watchdog_done) {
    const std::uint64_t now = control->clock_ms();
    if (now > due && now - due > WATCHDOG_PAUSE_MS) grace_until = now + PAUSE_GRACE_MS;
    const bool frames = control->frames_arrived;
    if (frames && now > grace_until && now - std::min(now, control->heartbeat_ms.load()) > ENGINE_STALL_MS)
      watchdog_exit(71, "engine_stall", now);
    const std::uint64_t ended = control->input_ended_ms;
    if (ended != 0) {
      if (now - std::min(now, ended) > STOP_DEADLINE_MS || (!frames && now > START_DEADLINE_MS))
        watchdog_exit(70, "stop_deadline", now);
    } else if (!frames && now > START_DEADLINE_MS) {
      watchdog_exit(70, "startup_deadline", now);
    }
    // The first instant at which each deadline can be exceeded (heartbeats may move the
    // engine-stall one on; the next check looks again).
    due = now + WATCHDOG_TICK_MS;
    auto sooner = [&](std::uint64_t at) {
      if (at > now) due = std::min(due, at);
    };
    if (!frames) sooner(START_DEADLINE_MS + 1);
    if (ended != 0) sooner(ended + STOP_DEADLINE_MS + 1);
    if (frames) sooner(std::max(grace_until, control->heartbeat_ms.load() + ENGINE_STALL_MS) + 1);
    control->watchdog_wakeup.wait_for(std::chrono::milliseconds(due - now));
  }
}

// An answer that could not be queued yet.
using Pending = std::optional<Output>;

void retry_pending(Outputs& outputs, Pending& pending, pipeline::MediaPipeline& pipeline) {
  if (!pending) return;
  switch (outputs.offer(*pending)) {
    case Outputs::Offer::taken: pending.reset(); break;
    case Outputs::Offer::full: break;
    case Outputs::Offer::closed:
      pending.reset();
      pipeline.disable_live("control_output_closed");
      break;
  }
}

std::optional<std::string> flush_output(Outputs& outputs, Clock::time_point deadline) {
  auto ack = std::make_shared<Ack>();
  while (true) {
    switch (outputs.offer(Output{"", [ack] { ack->signal(); }})) {
      case Outputs::Offer::taken:
        if (ack->wait_until(deadline)) return std::nullopt;
        return std::string("control_output_overflow");
      case Outputs::Offer::closed: return std::string("control_output_closed");
      case Outputs::Offer::full:
        if (Clock::now() >= deadline) return std::string("control_output_overflow");
        std::this_thread::sleep_for(1ms);
        break;
    }
  }
}

std::size_t byte_count(const std::vector<Audio>& packets) {
  std::size_t bytes = 0;
  for (const auto& p : packets) bytes += p.pcm.size();
  return bytes;
}

// Test builds only: TOVRANE_TEST_LOOP_HANG_MS makes the control loop hang once after the
// first frames (while the other threads run on), so tests can see the watchdog end it.
void hang_for_tests() {
#ifdef TOVRANE_TEST_BUILD
  if (const char* ms = std::getenv("TOVRANE_TEST_LOOP_HANG_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoull(ms, nullptr, 10)));
#endif
}

}  // namespace

std::vector<Audio> take_audio(pipeline::MediaPipeline& pipeline, std::uint64_t& next_pts_ns) {
  std::vector<Audio> packets;
  std::size_t total = 0;
  std::uint64_t next = next_pts_ns;
  for (auto& output : pipeline.take_live()) {
    total += output.pcm.size();
    if (total > MAX_ANSWER_BYTES || output.pcm.size() % 2 != 0) {
      pipeline.disable_live("invalid_live_audio");
      return {};
    }
    if (output.pts_ns < next) {
      startup::diagnostic("native_live_coverage_failure stage=worker_packet_pts actual={} expected={}", output.pts_ns, next);
      pipeline.disable_live(live::COVERAGE_GAP);
      return {};
    }
    const std::uint64_t duration = output.pcm.size() / 2 * SAMPLE_NS;
    if (output.pts_ns > std::numeric_limits<std::uint64_t>::max() - duration) {
      pipeline.disable_live("invalid_live_audio");
      return {};
    }
    next = output.pts_ns + duration;
    packets.push_back(Audio{output.pts_ns, std::move(output.pcm)});
  }
  next_pts_ns = next;
  return packets;
}

mm::Result<void> write_terminal(const std::filesystem::path& archive_dir, const State& state) {
  const std::string text = encode_terminal(state);
  auto temp = TRY(archive::io::TempFile::create(archive_dir));
  TRY(mm::write_all(temp.fd(), text.data(), text.size()));
  TRY(mm::full_sync(temp.fd()));
  // A new name that never replaces an existing terminal record.
  TRY(archive::io::rename_noreplace(temp.path(), archive_dir / archive::TERMINAL_FILE));
  temp.keep();
  return archive::io::sync_directory(archive_dir);
}

mm::Result<void> run(const std::filesystem::path& archive_dir, bool system) {
  startup::stage(startup::stages::worker_started);
  auto control = std::make_shared<Control>();
  auto requests = std::make_shared<Requests>(8);
  auto outputs = std::make_shared<Outputs>(2);
  struct ProducerGuard {
    std::shared_ptr<Outputs> outputs;
    std::shared_ptr<Requests> requests;
    ~ProducerGuard() {
      outputs->close_producer();
      requests->close_consumer();
    }
  } producer_guard{outputs, requests};
  try {
    std::thread(read_requests, control, requests).detach();
    std::thread(write_outputs, control, outputs).detach();
    std::thread(watch, control).detach();
  } catch (const std::system_error& error) {
    return mm::fail(mm::Error(error.what()).context("Failed to start a recording thread"));
  }
  if (control->input_ended_ms != 0) return mm::fail("Owner left before capture");

  auto archive = archive::Archive::create(archive_dir);
  if (!archive) return std::unexpected(archive.error());
  startup::stage(startup::stages::archive_created);
  auto captured = pipeline::MediaPipeline::capture(std::move(*archive), system, control->loop_wakeup);
  if (!captured) return std::unexpected(captured.error());
  pipeline::MediaPipeline pipeline = std::move(*captured);
  // Declared after the graph: leaving arms the stop deadline before the graph is released,
  // so a release that hangs is still ended by the watchdog.
  Shutdown shutdown{control};
  if (auto started = pipeline.start(); !started) return std::unexpected(started.error());
  startup::stage(startup::stages::pipeline_playing);

  State state;
  auto previous_turn = Clock::now();
  std::uint64_t next_pts_ns = 0;
  Pending pending;
  bool first_line_queued = false;
  bool stopping = false;
  std::uint64_t loop_stalls = 0;
  std::uint64_t longest_loop_gap_ms = 0;

  auto refresh_live_failure = [&] { state.live_failure = pipeline.live_failure(); };

  while (true) {
    if (control->live_disable_requested) pipeline.disable_live("subscriber_disabled");
    if (control->output_failed) pipeline.disable_live("control_output_closed");
    // A request still queued is answered in the next turn without waiting.
    const bool queued = !pending && requests->has_items();
    auto all_ended = pipeline.pump(queued ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(PUMP_BUDGET));
    if (!all_ended) return std::unexpected(all_ended.error());

    const auto now = Clock::now();
    const bool stalled = now - previous_turn > STALL_GAP;
    if (stalled) {
      if (loop_stalls < std::numeric_limits<std::uint64_t>::max()) ++loop_stalls;
      longest_loop_gap_ms = std::max<std::uint64_t>(
          longest_loop_gap_ms, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - previous_turn).count()));
    }
    previous_turn = now;

    const auto [gap_count, lost_ms, longest_gap_ms] = pipeline.capture_gaps();
    const bool source_stall = pipeline.check_progress(now, stalled, control->input_ended_ms != 0);
    control->heartbeat_ms = control->clock_ms();

    state.captured_frames = pipeline.captured_frames();
    state.levels = pipeline.levels();
    const std::uint64_t warnings = pipeline.quality_warnings();
    state.quality_warnings = warnings > std::numeric_limits<std::uint64_t>::max() - loop_stalls
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : warnings + loop_stalls;
    state.gap_count = gap_count;
    state.total_lost_ms = lost_ms;
    state.longest_gap_ms = longest_gap_ms;
    state.owner_loop_stalls = loop_stalls;
    state.longest_owner_loop_gap_ms = longest_loop_gap_ms;
    state.longest_fragment_seal_ms = pipeline.longest_fragment_seal_ms();
    state.first_warning = pipeline.first_warning();
    if (!state.first_warning && loop_stalls != 0)
      state.first_warning = "native_scheduler_pause: audio gap duration unknown";
    refresh_live_failure();

    if (state.captured_frames != 0 && !stopping) {
      state.phase = "recording";
      if (!control->frames_arrived.exchange(true)) {
        startup::stage(startup::stages::first_frames);
        hang_for_tests();
      }
      if (!first_line_queued) first_line_queued = outputs->offer(encode(Response{0, state, {}})) == Outputs::Offer::taken;
    }
    if (source_stall && control->frames_arrived) {
      state.reason = "source_stall";
      control->end_input();
    }
    if (control->input_ended_ms != 0 && !stopping) {
      if (state.reason == "recording")
        state.reason = control->input_failed ? "invalid_protocol" : control->stop_id == 0 ? "owner_disconnected" : "requested";
      state.phase = "stopping";
      if (auto ok = pipeline.request_stop(); !ok) return ok;
      stopping = true;
    }
    retry_pending(*outputs, pending, pipeline);

    if (*all_ended) {
      if (!stopping) return mm::fail("Capture ended without a stop request");
      break;
    }
    if (pending) continue;
    auto request = requests->try_take();
    if (!request) continue;
    std::vector<Audio> audio;
    if (request->command == Command::poll) audio = take_audio(pipeline, next_pts_ns);
    else pipeline.disable_live("subscriber_disabled");
    refresh_live_failure();
    const bool carries_audio = !audio.empty();
    Output line = encode(Response{request->id, state, std::move(audio)});
    switch (outputs->offer(line)) {
      case Outputs::Offer::taken: break;
      case Outputs::Offer::closed: pipeline.disable_live("control_output_closed"); break;
      case Outputs::Offer::full:
        if (carries_audio) pending = std::move(line);
        break;
    }
  }

  // Stop sequence: drain the preview, flush the writer, finalize, record, answer.
  const auto deadline = Clock::now() + DRAIN_BUDGET;
  std::vector<Audio> packets;
  while (true) {
    retry_pending(*outputs, pending, pipeline);
    if (!pending) {
      auto more = take_audio(pipeline, next_pts_ns);
      for (auto& p : more) packets.push_back(std::move(p));
      std::size_t bytes = byte_count(packets);
      std::size_t drop = 0;
      while (drop < packets.size() && (bytes > MAX_ANSWER_BYTES || packets.size() - drop > MAX_FINAL_PACKETS)) {
        bytes -= packets[drop].pcm.size();
        ++drop;
      }
      packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(drop));
      if (pipeline.live_ended() && !pipeline.live_delivery_pending()) break;
    }
    if (Clock::now() >= deadline) {
      pipeline.disable_live(pipeline.live_ended() ? "control_output_overflow" : "live_drain_timeout");
      packets.clear();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (pipeline.live_enabled()) {
    if (auto failure = flush_output(*outputs, deadline)) {
      pipeline.disable_live(*failure);
      packets.clear();
    }
  }
  refresh_live_failure();

  auto finished = pipeline::MediaPipeline::finish_with_seal_timing(std::move(pipeline), FINISH_BUDGET);
  if (!finished) return std::unexpected(finished.error());
  state.longest_fragment_seal_ms = finished->longest_fragment_seal_ms;
  state.phase = "stopped";
  if (auto ok = write_terminal(archive_dir, state); !ok) return ok;
  { archive::Archive released = std::move(finished->archive); }

  auto ack = std::make_shared<Ack>();
  outputs->offer(encode(Response{control->stop_id, state, std::move(packets)}, [ack] { ack->signal(); }));
  ack->wait_until(Clock::now() + FINAL_ACK_WAIT);
  control->watchdog_done = true;
  if (state.reason == "source_stall" || state.reason == "invalid_protocol")
    return mm::fail(fmt::format("Recording stopped: {}", state.reason));
  return {};
}

int run_record(const std::filesystem::path& archive_dir, bool system) {
  ::signal(SIGPIPE, SIG_IGN);
  // The fragments are written by the muxer's file sink, which creates them with the default
  // mode: meeting audio is private, so everything the recording creates is owner-only.
  ::umask(077);
  if (auto ok = run(archive_dir, system); !ok) return startup::report_failure(ok.error());
  return 0;
}

}  // namespace worker
