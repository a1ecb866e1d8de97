#include "worker/worker.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "base/console.hpp"
#include "base/saturating.hpp"
#include "base/startup.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "capture/pipeline.hpp"
#include "worker/answers.hpp"
#include "worker/channels.hpp"
#include "worker/control.hpp"
#include "worker/terminal.hpp"
#include "worker/testing.hpp"
#include "worker/watchdog.hpp"

namespace worker {
namespace {

using namespace std::chrono_literals;

constexpr auto PUMP_BUDGET = 50ms;
// A turn of the control loop later than this after the previous one is a stall of the loop.
constexpr auto STALL_GAP = 1s;
constexpr auto DRAIN_BUDGET = 250ms;
constexpr auto FINISH_BUDGET = 500ms;
constexpr auto FINAL_ACK_WAIT = 200ms;
// Lines queued for the writer, and requests waiting for the loop.
constexpr std::size_t OUTPUT_QUEUE = 2;
constexpr std::size_t REQUEST_QUEUE = 8;

// Arms the watchdog's stop deadline on every way out of the recording once capture exists.
struct Shutdown {
  std::shared_ptr<Control> control;
  ~Shutdown() {
    if (control) control->end_input();
  }
};

// An answer that could not be queued yet.
using Pending = std::optional<Output>;

void retry_pending(Outputs& outputs, Pending& pending, pipeline::MediaPipeline& pipeline) {
  if (!pending) return;
  switch (outputs.offer(*pending)) {
    case Outputs::Offer::taken:
      pending.reset();
      break;
    case Outputs::Offer::full:
      break;
    case Outputs::Offer::closed:
      pending.reset();
      pipeline.disable_live("control_output_closed");
      break;
  }
}

mm::Result<void> record(const std::filesystem::path& archive_dir, bool system) {
  startup::stage(startup::stages::WORKER_STARTED);
  auto control = std::make_shared<Control>();
  auto requests = std::make_shared<Requests>(REQUEST_QUEUE);
  auto outputs = std::make_shared<Outputs>(OUTPUT_QUEUE);
  struct ProducerGuard {
    std::shared_ptr<Outputs> outputs;
    std::shared_ptr<Requests> requests;
    ~ProducerGuard() {
      outputs->close_producer();
      requests->close_consumer();
    }
  } producer_guard{outputs, requests};
  const std::pair<const char*, std::function<void()>> helpers[] = {
      {"mm-requests", [control, requests] { read_requests(control, requests); }},
      {"mm-status", [control, outputs] { write_outputs(control, outputs); }},
      {"mm-watchdog", [control] { watch(control); }},
  };
  for (const auto& [name, body] : helpers)
    TRY_CONTEXT(threads::spawn_thread(name, body), "Failed to start a recording thread").detach();
  if (control->input_ended_ms != 0) return mm::fail("Owner left before capture");

  auto archive = TRY(archive::Archive::create(archive_dir));
  startup::stage(startup::stages::ARCHIVE_CREATED);
  auto pipeline = TRY(pipeline::MediaPipeline::capture(std::move(archive), system, control->loop_wakeup));
  // Declared after the graph: leaving arms the stop deadline before the graph is released,
  // so a release that hangs is still ended by the watchdog.
  Shutdown shutdown{control};
  TRY(pipeline.start());
  startup::stage(startup::stages::PIPELINE_PLAYING);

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
    const bool all_ended =
        TRY(pipeline.pump(queued ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(PUMP_BUDGET)));

    const auto now = Clock::now();
    const bool stalled = now - previous_turn > STALL_GAP;
    if (stalled) {
      loop_stalls = mm::saturating_add(loop_stalls, 1);
      longest_loop_gap_ms = std::max<std::uint64_t>(
          longest_loop_gap_ms,
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - previous_turn).count()));
    }
    previous_turn = now;

    const auto [gap_count, lost_ms, longest_gap_ms] = pipeline.capture_gaps();
    const bool source_stall = pipeline.check_progress(now, stalled, control->input_ended_ms != 0);
    control->heartbeat_ms = control->clock_ms();

    state.captured_frames = pipeline.captured_frames();
    state.levels = pipeline.levels();
    state.quality_warnings = mm::saturating_add(pipeline.quality_warnings(), loop_stalls);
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
        startup::stage(startup::stages::FIRST_FRAMES);
        if (const auto hang = loop_hang(); hang > std::chrono::milliseconds::zero())
          std::this_thread::sleep_for(hang);
      }
      if (!first_line_queued)
        first_line_queued = outputs->offer(encode(Response{0, state, {}})) == Outputs::Offer::taken;
    }
    if (source_stall && control->frames_arrived) {
      state.reason = "source_stall";
      control->end_input();
    }
    if (control->input_ended_ms != 0 && !stopping) {
      if (state.reason == "recording")
        state.reason = control->input_failed   ? "invalid_protocol"
                       : control->stop_id == 0 ? "owner_disconnected"
                                               : "requested";
      state.phase = "stopping";
      TRY(pipeline.request_stop());
      stopping = true;
    }
    retry_pending(*outputs, pending, pipeline);

    if (all_ended) {
      if (!stopping) return mm::fail("Capture ended without a stop request");
      break;
    }
    if (pending) continue;
    auto request = requests->try_take();
    if (!request) continue;
    std::vector<Audio> audio;
    if (request->command == Command::poll)
      audio = take_audio(pipeline, next_pts_ns);
    else
      pipeline.disable_live("subscriber_disabled");
    refresh_live_failure();
    const bool carries_audio = !audio.empty();
    Output line = encode(Response{request->id, state, std::move(audio)});
    switch (outputs->offer(line)) {
      case Outputs::Offer::taken:
        break;
      case Outputs::Offer::closed:
        pipeline.disable_live("control_output_closed");
        break;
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
      for (auto& p : take_audio(pipeline, next_pts_ns)) packets.push_back(std::move(p));
      trim_final_packets(packets);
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

  auto finished = TRY(pipeline::MediaPipeline::finish_with_seal_timing(std::move(pipeline), FINISH_BUDGET));
  state.longest_fragment_seal_ms = finished.longest_fragment_seal_ms;
  state.phase = "stopped";
  TRY(write_terminal(archive_dir, state));
  { archive::Archive released = std::move(finished.archive); }

  auto ack = std::make_shared<Ack>();
  outputs->offer(encode(Response{control->stop_id, state, std::move(packets)}, [ack] { ack->signal(); }));
  ack->wait_until(Clock::now() + FINAL_ACK_WAIT);
  control->watchdog_done = true;
  if (state.reason == "source_stall" || state.reason == "invalid_protocol")
    return mm::fail(fmt::format("Recording stopped: {}", state.reason));
  return {};
}

}  // namespace

int run_record(const std::filesystem::path& archive_dir, bool system) {
  ::signal(SIGPIPE, SIG_IGN);
  // The fragments are written by the muxer's file sink, which creates them with the default
  // mode: meeting audio is private, so everything the recording creates is owner-only.
  ::umask(077);
  if (auto ok = record(archive_dir, system); !ok) return console::report_failure(ok.error());
  return 0;
}

}  // namespace worker
