// Building a recording's capture graphs, starting them, stopping them, and the status
// counters read from them.
#include "capture/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "archive/tracks_file.hpp"
#include "base/console.hpp"
#include "base/saturating.hpp"
#include "base/startup.hpp"
#include "base/try.hpp"
#include "capture/gst.hpp"
#include "capture/probes.hpp"

namespace pipeline {
namespace {

// How long the system track is retried on a fresh device when its device is not found, and
// the pause between tries.
constexpr auto RETRY_WINDOW = std::chrono::seconds(3);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(500);
// Longest first warning kept, in characters.
constexpr std::size_t MAX_WARNING_CHARS = 1024;

// The graph's element of that name (null when there is none).
sys::Ref<GstElement> find_element(GstElement* graph, const char* name) {
  // The lookup returns a new reference, which the `Ref` releases.
  return sys::Ref<GstElement>(gst_bin_get_by_name(GST_BIN(graph), name));
}

// Signals the control loop for the bus messages that need handling without delay.
GstBusSyncReply wake_on_message(GstBus*, GstMessage* message, gpointer data) {
  // Runs on whichever thread posts the message, so it only notifies; `pump_track` does the
  // handling on the control loop. Level messages do not wake the loop and wait for its next turn.
  bool wake = false;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING:
      wake = true;
      break;
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* structure = gst_message_get_structure(message);
      wake = structure && gst_structure_has_name(structure, "splitmuxsink-fragment-closed");
      break;
    }
    default:
      break;
  }
  if (wake) (*static_cast<std::shared_ptr<Wakeup>*>(data))->notify();
  // Passing the message on leaves it in the bus queue, where `pump_track` pops it.
  return GST_BUS_PASS;
}

// A track's graph around `source`, writing fragments at `location`.
mm::Result<Track> build_track(std::size_t index, GstElement* source, const std::string& location,
                              const std::shared_ptr<Epoch>& epoch, const archive::Recorder& recorder,
                              const std::shared_ptr<Wakeup>& wakeup) {
  Track track;
  track.pipeline = TRY(parse_graph(launch_description(index), "Invalid capture pipeline"));
  GstElement* graph = track.pipeline.get();
  {
    auto sink = find_element(graph, "archive");
    if (!sink) return mm::fail("Missing archive sink");
    if (!g_utf8_validate(location.c_str(), -1, nullptr)) return mm::fail("Invalid archive path");
    g_object_set(sink.get(), "location", location.c_str(), nullptr);
  }

  // A bin takes over a floating reference, so an extra one is taken first and the caller's own
  // stays valid. The source must be in the bin before it is linked to the graph's input.
  if (!gst_bin_add(GST_BIN(graph), GST_ELEMENT(gst_object_ref(source))))
    return mm::fail("Failed to add element");
  {
    auto input = find_element(graph, "input");
    if (!input) return mm::fail("Missing capture input");
    if (!gst_element_link(source, input.get()))
      return mm::fail(fmt::format("Failed to link elements '{}' and '{}'", GST_OBJECT_NAME(source),
                                  GST_OBJECT_NAME(input.get())));
  }

  // Shared by the probes, which update it as buffers pass, and the track, whose counters the
  // control loop reads through snapshots.
  track.progress = std::make_shared<SharedProgress>();
  {
    g_autoptr(GstBus) bus = gst_element_get_bus(graph);
    if (!bus) return mm::fail("Missing capture bus");
    auto position = find_element(graph, "position");
    auto output = find_element(graph, "output");
    // Attached before the graph changes state, so the first buffer is seen too.
    attach_probes(position.get(), output.get(), track.progress, epoch, recorder, bus, index);
    // The handler gets its own heap copy of the shared pointer, so the `Wakeup` lives as long as
    // the handler is installed; the bus frees the copy through the last argument.
    gst_bus_set_sync_handler(bus, wake_on_message, new std::shared_ptr<Wakeup>(wakeup),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Wakeup>*>(data); });
  }

  auto live = find_element(graph, "live");
  if (!live || !GST_IS_APP_SINK(live.get())) return mm::fail("Invalid preview sink");
  track.live.reset(GST_APP_SINK(live.release()));
  return track;
}

}  // namespace

mm::Result<MediaPipeline> MediaPipeline::capture(archive::Archive archive, bool system,
                                                 std::shared_ptr<Wakeup> wakeup) {
  // Declared before `built`, so on an early return the graphs stop before the sources go, the same
  // order `release` keeps.
  auto sources = TRY(sources::Sources::factories(system));
  auto built =
      TRY(create(std::move(archive), sources.microphone.get(), sources.system.get(), std::move(wakeup)));
  startup::stage(startup::stages::GRAPH_BUILT);
  // With a system source the microphone plays already here, before the devices are activated. A
  // microphone on its own first plays in `start`.
  if (sources.system) {
    if (auto played = built.tracks_[0].play(0); !played) return std::unexpected(played.error().error);
    startup::stage(startup::stages::MICROPHONE_PLAYING);
    TRY(sources.activate_devices());
    startup::stage(startup::stages::DEVICES_ACTIVATED);
  }
  // Handed over last; `start` needs the sources to check the system device and to retry it.
  built.sources_ = std::move(sources);
  return built;
}

mm::Result<MediaPipeline> MediaPipeline::create(archive::Archive archive, GstElement* microphone,
                                                GstElement* system, std::shared_ptr<Wakeup> wakeup) {
  TRY(init_media());
  MediaPipeline out;
  out.wakeup_ = wakeup ? std::move(wakeup) : std::make_shared<Wakeup>();
  // A preview that cannot be built does not stop the recording: the message is kept and `live_`
  // stays empty.
  if (auto live = live::LiveAudio::create())
    out.live_ = std::move(*live);
  else
    out.live_failure_ = live.error().message();

  auto epoch = std::make_shared<Epoch>();
  const std::size_t count = system ? 2 : 1;
  TRY(archive.configure_tracks(count));
  const archive::Recorder recorder = archive.start_recorder(count);
  // Everything needed from `archive` is taken before it is moved into `out` below.
  const std::string locations[2] = {archive.track_location_pattern(0),
                                    count > 1 ? archive.track_location_pattern(1) : ""};
  out.archive_ = std::move(archive);

  GstElement* source_elements[2] = {microphone, system};
  // Index 0 is the microphone and 1 the system track; `start` relies on this when it decides what
  // to retry. If a later track fails to build, the destructor of `out` stops the earlier ones.
  for (std::size_t index = 0; index < count; ++index)
    out.tracks_.push_back(
        TRY(build_track(index, source_elements[index], locations[index], epoch, recorder, out.wakeup_)));
  return out;
}

// The written destructor suppresses the implicit moves, so they are asked for here. A moved-from
// pipeline has no tracks left to stop.
MediaPipeline::MediaPipeline(MediaPipeline&&) noexcept = default;
MediaPipeline& MediaPipeline::operator=(MediaPipeline&&) noexcept = default;

MediaPipeline::~MediaPipeline() {
  release();
}

void MediaPipeline::release() {
  // Graphs stop in index order before anything is freed; the sources go last.
  for (auto& track : tracks_)
    if (track.pipeline) gst_element_set_state(track.pipeline.get(), GST_STATE_NULL);
  // Each member is left empty, so a second call, such as the destructor's after an explicit
  // release, finds nothing to do.
  tracks_.clear();
  live_.reset();
  live_failure_.reset();
  archive_.reset();
  first_warning_.reset();
  sources_.reset();
}

mm::Result<void> MediaPipeline::start() {
  for (std::size_t index = 0; index < tracks_.size(); ++index) {
    Track& track = tracks_[index];
    int attempts = 1;
    // Set at the first failure only, so the window covers all retries together instead of starting
    // again with each one.
    std::optional<Clock::time_point> retry_start;
    // The system device is checked right before its graph plays, so a device that has gone
    // away is reported as not found and the track is retried on a fresh device.
    auto play_once = [&]() -> std::expected<void, PlayFailure> {
      if (index == 1 && sources_) {
        if (auto missing = sources_->missing_system_device()) {
          const char* name = sources_->system ? GST_OBJECT_NAME(sources_->system.get()) : "unknown element";
          CaptureError capture{
              fmt::format("Capture pipeline failed on track {} at {}: {}", index, name, *missing), true};
          return std::unexpected(PlayFailure{capture.error(), capture});
        }
      }
      return track.play(index);
    };
    auto played = play_once();
    while (!played) {
      // Only the system track is retried, and only when its device was not found and no offset has
      // been recorded for it. Any other failure ends the start with its own error.
      const bool retryable = index == 1 && played.error().capture &&
                             played.error().capture->device_not_found && !track.progress->snapshot().offset &&
                             sources_.has_value();
      if (!retryable) return std::unexpected(played.error().error);
      if (!retry_start) retry_start = Clock::now();
      // The graph is brought to NULL before its device is released, so the source is not running
      // while the device goes.
      if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        return mm::fail(state_change_error());
      sources_->release_system();
      const auto until = *retry_start + RETRY_WINDOW;
      const auto now = Clock::now();
      // Sleeps for the pause or for what is left of the window, whichever is shorter: 2.9 s after
      // the first failure it sleeps 100 ms.
      std::this_thread::sleep_for(
          std::min<Clock::duration>(RETRY_PAUSE, until > now ? until - now : Clock::duration::zero()));
      // Checked after the sleep, so no try starts once the window is over. If the tries themselves
      // took no time, the sixth pause would reach 3 s, which leaves five retries. The error
      // returned is the latest one.
      if (Clock::now() - *retry_start >= RETRY_WINDOW) return std::unexpected(played.error().error);
      TRY(sources_->activate_devices());
      ++attempts;
      played = play_once();
    }
    // `attempts` counts the first try, so 2 means one retry succeeded. The recovery counts as a
    // quality warning.
    if (attempts > 1) warn(fmt::format("system capture start recovered after {} attempts", attempts));
  }
  return {};
}

void MediaPipeline::warn(const std::string& text) {
  // Every warning is counted, but only the first one's text is kept.
  quality_warnings_ = mm::saturating_add(quality_warnings_, 1);
  if (first_warning_) return;
  // At most MAX_WARNING_CHARS characters (not bytes).
  std::size_t chars = 0, cut = 0;
  while (cut < text.size() && chars < MAX_WARNING_CHARS) {
    // The lead byte of a UTF-8 character gives its length, so the cut never splits one: 0xC3 steps
    // over 2 bytes, 0xE2 over 3. A sequence broken off at the end can push `cut` past the text,
    // hence the `min` below.
    const auto lead = static_cast<unsigned char>(text[cut]);
    cut += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
  }
  first_warning_ = text.substr(0, std::min(cut, text.size()));
}

mm::Result<void> MediaPipeline::request_stop() {
  for (auto& track : tracks_) {
    // Until its first buffer a graph is still on its way to playing: the archive sink opens
    // its first fragment with that buffer, or else with the end of stream, and an end of
    // stream arriving then can be swallowed or close the fragment twice. A track with no
    // audio has nothing to write, so it is closed at once instead.
    if (track.progress->close_if_empty()) {
      // No end of stream will arrive on the bus for this track, so the mark is set by hand;
      // without it `pump` would never report that all tracks have ended.
      track.eos = true;
      continue;
    }
    // Success only means the event was accepted. The track has ended when `pump_track` reads the
    // end-of-stream message from the bus.
    if (!gst_element_send_event(track.pipeline.get(), gst_event_new_eos()))
      return mm::fail("Capture rejected stop");
  }
  return {};
}

mm::Result<Finished> MediaPipeline::finish_with_seal_timing(MediaPipeline pipeline,
                                                            std::chrono::nanoseconds budget) {
  // The pipeline is taken by value, so every failure return below destroys it, which stops its
  // graphs.
  const auto deadline = Clock::now() + budget;
  while (true) {
    const auto now = Clock::now();
    // The deadline is tested after the pump, so even a zero budget gets one turn, and an end
    // reached on the last turn still counts.
    if (TRY(pipeline.pump(deadline > now ? deadline - now : std::chrono::nanoseconds::zero()))) break;
    if (Clock::now() >= deadline) return mm::fail("Media finalization exceeded its budget");
  }
  std::vector<Progress> snapshots;
  // Read after every track has ended, so these are the final counters.
  for (const auto& track : pipeline.tracks_) snapshots.push_back(track.progress->snapshot());
  const auto drift = relative_drift(snapshots);
  if (!pipeline.archive_) return mm::fail("Missing archive owner");
  std::vector<std::optional<std::uint64_t>> offsets;
  for (const auto& snapshot : snapshots) offsets.push_back(snapshot.offset);
  // A drift that is not finite is stored as absent, while the diagnostic line below still gets the
  // value as computed.
  const std::optional<double> stored = drift && std::isfinite(*drift) ? drift : std::nullopt;
  TRY(archive::persist_tracks(pipeline.archive_->root(), offsets, stored));
  console::diagnostic(drift_line(drift));
  for (auto& track : pipeline.tracks_)
    if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
      return mm::fail(state_change_error());
  TRY(pipeline.seal_pending_fragments());
  if (!pipeline.archive_) return mm::fail("Archive ownership is missing");
  Finished finished{std::move(*pipeline.archive_), pipeline.longest_fragment_seal_ms_};
  // The archive now belongs to the result. Emptying the member leaves the destructor no archive to
  // release.
  pipeline.archive_.reset();
  return finished;
}

bool MediaPipeline::check_progress(Instant now, bool paused, bool stopping) {
  // Renewed on every call while paused, so after a resume it holds the last paused moment.
  if (paused) last_pause_ = now;
  std::vector<Observed> observed;
  std::vector<std::uint8_t> flags;
  for (const auto& track : tracks_) {
    auto snapshot = track.progress->snapshot();
    observed.push_back(Observed{snapshot.first, snapshot.last});
    flags.push_back(track.warned);
  }
  // `check_silence` works on plain lists, so the warned marks are copied out and written back
  // afterwards. Without the write-back the next call would not know which tracks were already
  // warned about.
  const bool result = check_silence(observed, flags, quality_warnings_, now, last_pause_, stopping);
  for (std::size_t i = 0; i < tracks_.size(); ++i) tracks_[i].warned = flags[i];
  return result;
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> MediaPipeline::capture_gaps() const {
  std::uint64_t count = 0, lost = 0, longest = 0;
  for (const auto& track : tracks_) {
    auto snapshot = track.progress->snapshot();
    // Counts and losses add up across the tracks, while the longest gap is the largest single one.
    count = mm::saturating_add(count, snapshot.gap_count);
    lost = mm::saturating_add(lost, snapshot.lost_ns);
    longest = std::max(longest, snapshot.longest_gap_ns);
  }
  // Converted after summing, so fractions are not lost per track: 600,000 ns on each of two tracks
  // gives 1 ms, where dividing first would give 0.
  return {count, lost / 1'000'000, longest / 1'000'000};
}

std::optional<std::string> MediaPipeline::first_warning() const {
  std::vector<std::uint8_t> flags;
  for (const auto& track : tracks_) flags.push_back(track.warned);
  // Combines the kept text with the tracks' silence marks.
  return compose_first_warning(first_warning_, flags);
}

std::uint64_t MediaPipeline::captured_frames() const {
  std::uint64_t frames = 0;
  for (const auto& track : tracks_) {
    auto snapshot = track.progress->snapshot();
    // A track reaches as far as its start offset plus its frames, and the furthest track counts,
    // not the sum: offset 480 with 48,000 frames gives 48,480. A track without frames is left out,
    // whatever its offset.
    if (snapshot.frames > 0)
      frames = std::max(frames, mm::saturating_add(snapshot.offset.value_or(0), snapshot.frames));
  }
  return frames;
}

}  // namespace pipeline
