#include "worker/worker.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <tuple>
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

// The channels between the control loop and its helper threads (request reader, status
// writer, watchdog), with the threads started. Dropped last: the writer then sees no more
// lines coming and the reader no one taking requests.
struct Channels {
  std::shared_ptr<Control> control = std::make_shared<Control>();
  std::shared_ptr<Requests> requests = std::make_shared<Requests>(REQUEST_QUEUE);
  std::shared_ptr<Outputs> outputs = std::make_shared<Outputs>(OUTPUT_QUEUE);

  Channels() = default;
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;
  ~Channels() {
    outputs->close_producer();
    requests->close_consumer();
  }

  mm::Result<void> start_threads() const {
    const std::pair<const char*, std::function<void()>> helpers[] = {
        {"mm-requests", [control = control, requests = requests] { read_requests(control, requests); }},
        {"mm-status", [control = control, outputs = outputs] { write_outputs(control, outputs); }},
        {"mm-watchdog", [control = control] { watch(control); }},
    };
    for (const auto& [name, body] : helpers)
      TRY_CONTEXT(threads::spawn_thread(name, body), "Failed to start a recording thread").detach();
    return {};
  }
};

// One recording once its capture graph exists: the control loop's turns until every track has
// ended, the drain of the live preview, and the stop's records and final answer.
class Recording {
 public:
  Recording(const Channels& channels, pipeline::MediaPipeline pipeline)
      : control_(channels.control),
        requests_(channels.requests),
        outputs_(channels.outputs),
        pipeline_(std::move(pipeline)),
        shutdown_{channels.control} {}

  mm::Result<void> start() {
    TRY(pipeline_.start());
    startup::stage(startup::stages::PIPELINE_PLAYING);
    return {};
  }

  // Turns of the control loop until every track has ended after a stop.
  mm::Result<void> run_loop() {
    // Turns are measured from here: starting the graph may well take longer than a stall.
    previous_turn_ = Clock::now();
    for (;;) {
      if (control_->live_disable_requested) pipeline_.disable_live("subscriber_disabled");
      if (control_->output_failed) pipeline_.disable_live("control_output_closed");
      // A request still queued is answered in the next turn without waiting.
      const bool queued = !pending_ && requests_->has_items();
      const bool all_ended = TRY(
          pipeline_.pump(queued ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(PUMP_BUDGET)));
      const auto now = Clock::now();
      const bool stalled = note_turn(now);
      // The gaps as they stood before this turn's progress check.
      const auto gaps = pipeline_.capture_gaps();
      const bool source_stall = pipeline_.check_progress(now, stalled, control_->input_ended_ms != 0);
      control_->heartbeat_ms = control_->clock_ms();
      refresh_state(gaps);
      if (state_.captured_frames != 0 && !stopping_) note_recording();
      if (source_stall && control_->frames_arrived) {
        state_.reason = "source_stall";
        control_->end_input();
      }
      if (control_->input_ended_ms != 0 && !stopping_) TRY(begin_stop());
      retry_pending(*outputs_, pending_, pipeline_);

      if (all_ended) {
        if (!stopping_) return mm::fail("Capture ended without a stop request");
        return {};
      }
      if (!pending_) answer_next_request();
    }
  }

  // The preview's last packets, for the final answer: empty when they could not all be
  // delivered in time.
  std::vector<Audio> drain_live() {
    const auto deadline = Clock::now() + DRAIN_BUDGET;
    std::vector<Audio> packets;
    while (true) {
      retry_pending(*outputs_, pending_, pipeline_);
      if (!pending_) {
        for (auto& p : take_audio(pipeline_, next_pts_ns_)) packets.push_back(std::move(p));
        trim_final_packets(packets);
        if (pipeline_.live_ended() && !pipeline_.live_delivery_pending()) break;
      }
      if (Clock::now() >= deadline) {
        pipeline_.disable_live(pipeline_.live_ended() ? "control_output_overflow" : "live_drain_timeout");
        packets.clear();
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    if (pipeline_.live_enabled()) {
      if (auto failure = flush_output(*outputs_, deadline)) {
        pipeline_.disable_live(*failure);
        packets.clear();
      }
    }
    refresh_live_failure();
    return packets;
  }

  // Finalizes the graph, writes the terminal record, releases the archive and answers the stop.
  mm::Result<void> finish(const std::filesystem::path& archive_dir, std::vector<Audio> packets) {
    auto finished =
        TRY(pipeline::MediaPipeline::finish_with_seal_timing(std::move(pipeline_), FINISH_BUDGET));
    state_.longest_fragment_seal_ms = finished.longest_fragment_seal_ms;
    state_.phase = "stopped";
    TRY(write_terminal(archive_dir, state_));
    { archive::Archive released = std::move(finished.archive); }

    auto ack = std::make_shared<Ack>();
    outputs_->offer(
        encode(Response{control_->stop_id, state_, std::move(packets)}, [ack] { ack->signal(); }));
    ack->wait_until(Clock::now() + FINAL_ACK_WAIT);
    control_->watchdog_done = true;
    if (state_.reason == "source_stall" || state_.reason == "invalid_protocol")
      return mm::fail(fmt::format("Recording stopped: {}", state_.reason));
    return {};
  }

 private:
  // Counts a turn that came later than STALL_GAP after the previous one; whether this one did.
  bool note_turn(Clock::time_point now) {
    const bool stalled = now - previous_turn_ > STALL_GAP;
    if (stalled) {
      loop_stalls_ = mm::saturating_add(loop_stalls_, 1);
      longest_loop_gap_ms_ = std::max<std::uint64_t>(
          longest_loop_gap_ms_,
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - previous_turn_).count()));
    }
    previous_turn_ = now;
    return stalled;
  }

  void refresh_state(const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>& gaps) {
    const auto [gap_count, lost_ms, longest_gap_ms] = gaps;
    state_.captured_frames = pipeline_.captured_frames();
    state_.levels = pipeline_.levels();
    state_.quality_warnings = mm::saturating_add(pipeline_.quality_warnings(), loop_stalls_);
    state_.gap_count = gap_count;
    state_.total_lost_ms = lost_ms;
    state_.longest_gap_ms = longest_gap_ms;
    state_.owner_loop_stalls = loop_stalls_;
    state_.longest_owner_loop_gap_ms = longest_loop_gap_ms_;
    state_.longest_fragment_seal_ms = pipeline_.longest_fragment_seal_ms();
    state_.first_warning = pipeline_.first_warning();
    if (!state_.first_warning && loop_stalls_ != 0)
      state_.first_warning = "native_scheduler_pause: audio gap duration unknown";
    refresh_live_failure();
  }

  void refresh_live_failure() { state_.live_failure = pipeline_.live_failure(); }

  // Frames flow: the phase is "recording", and the first status line goes out once.
  void note_recording() {
    state_.phase = "recording";
    if (!control_->frames_arrived.exchange(true)) {
      startup::stage(startup::stages::FIRST_FRAMES);
      if (const auto hang = loop_hang(); hang > std::chrono::milliseconds::zero())
        std::this_thread::sleep_for(hang);
    }
    if (!first_line_queued_)
      first_line_queued_ = outputs_->offer(encode(Response{0, state_, {}})) == Outputs::Offer::taken;
  }

  // The input ended (a stop, the owner gone, a broken request or a stalled source): the
  // reason is kept and the graph asked to stop.
  mm::Result<void> begin_stop() {
    if (state_.reason == "recording")
      state_.reason = control_->input_failed   ? "invalid_protocol"
                      : control_->stop_id == 0 ? "owner_disconnected"
                                               : "requested";
    state_.phase = "stopping";
    TRY(pipeline_.request_stop());
    stopping_ = true;
    return {};
  }

  // Answers the next queued request, if any: a poll with the live audio taken since the last,
  // a request to end the preview without. An answer with audio that finds the writer's queue
  // full waits for the next turn; one without is dropped (the next poll carries the state).
  void answer_next_request() {
    auto request = requests_->try_take();
    if (!request) return;
    std::vector<Audio> audio;
    if (request->command == Command::poll)
      audio = take_audio(pipeline_, next_pts_ns_);
    else
      pipeline_.disable_live("subscriber_disabled");
    refresh_live_failure();
    const bool carries_audio = !audio.empty();
    Output line = encode(Response{request->id, state_, std::move(audio)});
    switch (outputs_->offer(line)) {
      case Outputs::Offer::taken:
        break;
      case Outputs::Offer::closed:
        pipeline_.disable_live("control_output_closed");
        break;
      case Outputs::Offer::full:
        if (carries_audio) pending_ = std::move(line);
        break;
    }
  }

  std::shared_ptr<Control> control_;
  std::shared_ptr<Requests> requests_;
  std::shared_ptr<Outputs> outputs_;
  pipeline::MediaPipeline pipeline_;
  // Declared after the graph: leaving arms the stop deadline before the graph is released,
  // so a release that hangs is still ended by the watchdog.
  Shutdown shutdown_;
  State state_;
  Clock::time_point previous_turn_;
  std::uint64_t next_pts_ns_ = 0;
  Pending pending_;
  bool first_line_queued_ = false;
  bool stopping_ = false;
  std::uint64_t loop_stalls_ = 0;
  std::uint64_t longest_loop_gap_ms_ = 0;
};

mm::Result<void> record(const std::filesystem::path& archive_dir, bool system) {
  startup::stage(startup::stages::WORKER_STARTED);
  const Channels channels;
  TRY(channels.start_threads());
  if (channels.control->input_ended_ms != 0) return mm::fail("Owner left before capture");

  auto archive = TRY(archive::Archive::create(archive_dir));
  startup::stage(startup::stages::ARCHIVE_CREATED);
  auto pipeline =
      TRY(pipeline::MediaPipeline::capture(std::move(archive), system, channels.control->loop_wakeup));
  Recording recording(channels, std::move(pipeline));
  TRY(recording.start());
  TRY(recording.run_loop());
  auto packets = recording.drain_live();
  return recording.finish(archive_dir, std::move(packets));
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
