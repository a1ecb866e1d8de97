#include "capture/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "archive/tracks_file.hpp"
#include "capture/gst.hpp"
#include "base/startup.hpp"

namespace pipeline {
namespace {

// audioconvert's input-channels-reorder properties do not exist in GStreamer 1.22; its
// default down-mix to one channel averages the channels instead.
constexpr const char* DESCRIPTION_HEAD =
    "audioconvert name=input ! audio/x-raw,format=S16LE,channels=1 ! audiorate skip-to-first=true "
    "tolerance=1000000 ! identity name=position ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
    "level name=level interval=100000000 ";
constexpr const char* DESCRIPTION_DSP = "! webrtcdsp echo-cancel=false noise-suppression=true gain-control=true";
constexpr const char* DESCRIPTION_TAIL =
    " ! tee name=output output. ! queue max-size-time=2000000000 max-size-bytes=0 max-size-buffers=0 ! "
    "archive.audio_0 splitmuxsink name=archive muxer=wavenc async-finalize=false max-size-time=2000000000 "
    "muxer-pad-map=\"x-pad-map,audio_0=(string)sink\" output. ! queue leaky=downstream max-size-buffers=500 "
    "max-size-time=0 max-size-bytes=0 ! appsink name=live sync=false async=false max-buffers=500 drop=true "
    "wait-on-eos=false";

// Longest wait of one pump call. Requests, end of stream, errors, warnings and closed
// fragments end the wait at once (see `Wakeup`), so this only paces the turns that serve the
// preview and refresh levels and silence checks: every wake-up of a thread costs far more
// than the work of a turn, and the preview's queues hold 5 s, so 20 turns a second suffice.
constexpr auto MAX_PUMP_SLEEP = std::chrono::milliseconds(50);
constexpr std::size_t MAX_CLOSED = 8;
constexpr int MAX_MESSAGES = 128;
constexpr auto RETRY_WINDOW = std::chrono::seconds(3);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(500);

mm::Error state_change_error() { return mm::Error("Element failed to change its state"); }

std::string collapse_whitespace(const char* text) {
  std::string out;
  bool space = false;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += *p;
    }
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The graph's element of that name (null when there is none).
mm::Ref<GstElement> find_element(GstElement* graph, const char* name) {
  return mm::Ref<GstElement>(gst_bin_get_by_name(GST_BIN(graph), name));
}

// The first rms value of a "level" message, as a plain list or a value array.
std::optional<double> first_rms(const GstStructure* structure) {
  const GValue* rms = gst_structure_get_value(structure, "rms");
  if (!rms) return std::nullopt;
  const GValue* first = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GType value_array = g_value_array_get_type();
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (GST_VALUE_HOLDS_LIST(rms)) {
    if (gst_value_list_get_size(rms) == 0) return std::nullopt;
    first = gst_value_list_get_value(rms, 0);
  } else if (GST_VALUE_HOLDS_ARRAY(rms)) {
    if (gst_value_array_get_size(rms) == 0) return std::nullopt;
    first = gst_value_array_get_value(rms, 0);
  } else if (G_VALUE_HOLDS(rms, value_array)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(rms));
    if (array && array->n_values > 0) first = g_value_array_get_nth(array, 0);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (!first || !G_VALUE_HOLDS_DOUBLE(first)) return std::nullopt;
  return g_value_get_double(first);
}

// Signals the control loop for the bus messages that need handling without delay.
GstBusSyncReply wake_on_message(GstBus*, GstMessage* message, gpointer data) {
  bool wake = false;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: wake = true; break;
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* structure = gst_message_get_structure(message);
      wake = structure && gst_structure_has_name(structure, "splitmuxsink-fragment-closed");
      break;
    }
    default: break;
  }
  if (wake) (*static_cast<std::shared_ptr<Wakeup>*>(data))->notify();
  return GST_BUS_PASS;
}

}  // namespace

std::string launch_description(std::size_t track) {
  return std::string(DESCRIPTION_HEAD) + (track == 0 ? DESCRIPTION_DSP : "") + DESCRIPTION_TAIL;
}

CaptureError describe_capture_error(std::size_t track, const char* element, const GError* error, const char* debug) {
  std::string detail;
  if (debug) {
    auto collapsed = collapse_whitespace(debug);
    if (!collapsed.empty()) detail = "; " + collapsed;
  }
  CaptureError out;
  out.diagnostic = fmt::format("Capture pipeline failed on track {} at {}: {}{}", track,
                               element ? element : "unknown element", error ? error->message : "", detail);
  out.device_not_found = error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND;
  return out;
}

CaptureError capture_error(std::size_t track, GstMessage* message) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  const char* element = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
  return describe_capture_error(track, element, error, debug);
}

std::expected<void, PlayFailure> Track::play(std::size_t index) {
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return {};
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline.get());
  if (!bus) return std::unexpected(PlayFailure{mm::Error("Missing capture bus"), std::nullopt});
  g_autoptr(GstMessage) message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (!message) return std::unexpected(PlayFailure{state_change_error(), std::nullopt});
  CaptureError capture = capture_error(index, message);
  return std::unexpected(PlayFailure{capture.error(), capture});
}

mm::Result<MediaPipeline> MediaPipeline::capture(archive::Archive archive, bool system, std::shared_ptr<Wakeup> wakeup) {
  auto sources = sources::Sources::factories(system);
  if (!sources) return std::unexpected(sources.error());
  auto built = create(std::move(archive), sources->microphone.get(), sources->system.get(), std::move(wakeup));
  if (!built) return built;
  startup::stage(startup::stages::graph_built);
  if (sources->system) {
    if (auto played = built->tracks_[0].play(0); !played) return std::unexpected(played.error().error);
    startup::stage(startup::stages::microphone_playing);
    if (auto ok = sources->activate_devices(); !ok) return std::unexpected(ok.error());
    startup::stage(startup::stages::devices_activated);
  }
  built->sources_ = std::move(*sources);
  return built;
}

mm::Result<MediaPipeline> MediaPipeline::create(archive::Archive archive, GstElement* microphone, GstElement* system,
                                               std::shared_ptr<Wakeup> wakeup) {
  if (auto ok = init_media(); !ok) return std::unexpected(ok.error());
  MediaPipeline out;
  out.wakeup_ = wakeup ? std::move(wakeup) : std::make_shared<Wakeup>();
  if (auto live = live::LiveAudio::create()) out.live_ = std::move(*live);
  else out.live_failure_ = live.error().message();

  auto epoch = std::make_shared<Epoch>();
  const std::size_t count = system ? 2 : 1;
  if (auto ok = archive.configure_tracks(count); !ok) return std::unexpected(ok.error());
  archive::Recorder recorder = archive.start_recorder(count);
  const std::string locations[2] = {archive.track_location_pattern(0), count > 1 ? archive.track_location_pattern(1) : ""};
  out.archive_ = std::move(archive);

  GstElement* source_elements[2] = {microphone, system};
  for (std::size_t index = 0; index < count; ++index) {
    Track track;
    auto parsed = parse_graph(launch_description(index), "Invalid capture pipeline");
    if (!parsed) return std::unexpected(parsed.error());
    track.pipeline = std::move(*parsed);
    GstElement* graph = track.pipeline.get();
    {
      auto sink = find_element(graph, "archive");
      if (!sink) return mm::fail("Missing archive sink");
      if (!g_utf8_validate(locations[index].c_str(), -1, nullptr)) return mm::fail("Invalid archive path");
      g_object_set(sink.get(), "location", locations[index].c_str(), nullptr);
    }

    GstElement* source = source_elements[index];
    if (!gst_bin_add(GST_BIN(graph), GST_ELEMENT(gst_object_ref(source)))) return mm::fail("Failed to add element");
    {
      auto input = find_element(graph, "input");
      if (!input) return mm::fail("Missing capture input");
      if (!gst_element_link(source, input.get()))
        return mm::fail(fmt::format("Failed to link elements '{}' and '{}'", GST_OBJECT_NAME(source),
                                    GST_OBJECT_NAME(input.get())));
    }

    track.progress = std::make_shared<SharedProgress>();
    {
      g_autoptr(GstBus) bus = gst_element_get_bus(graph);
      if (!bus) return mm::fail("Missing capture bus");
      auto position = find_element(graph, "position");
      auto output = find_element(graph, "output");
      attach_probes(position.get(), output.get(), track.progress, epoch, recorder, bus, index);
      gst_bus_set_sync_handler(bus, wake_on_message, new std::shared_ptr<Wakeup>(out.wakeup_),
                               [](gpointer data) { delete static_cast<std::shared_ptr<Wakeup>*>(data); });
    }

    auto live = find_element(graph, "live");
    if (!live || !GST_IS_APP_SINK(live.get())) return mm::fail("Invalid preview sink");
    track.live.reset(GST_APP_SINK(live.release()));
    out.tracks_.push_back(std::move(track));
  }
  return out;
}

MediaPipeline::MediaPipeline(MediaPipeline&&) noexcept = default;
MediaPipeline& MediaPipeline::operator=(MediaPipeline&&) noexcept = default;

MediaPipeline::~MediaPipeline() { release(); }

void MediaPipeline::release() {
  // Graphs stop in index order before anything is freed; the sources go last.
  for (auto& track : tracks_)
    if (track.pipeline) gst_element_set_state(track.pipeline.get(), GST_STATE_NULL);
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
    std::optional<Clock::time_point> retry_start;
    // The system device is checked right before its graph plays, so a device that has gone
    // away is reported as not found and the track is retried on a fresh device.
    auto play_once = [&]() -> std::expected<void, PlayFailure> {
      if (index == 1 && sources_) {
        if (auto missing = sources_->missing_system_device()) {
          const char* name = sources_->system ? GST_OBJECT_NAME(sources_->system.get()) : "unknown element";
          CaptureError capture{fmt::format("Capture pipeline failed on track {} at {}: {}", index, name, *missing), true};
          return std::unexpected(PlayFailure{capture.error(), capture});
        }
      }
      return track.play(index);
    };
    auto played = play_once();
    while (!played) {
      const bool retryable = index == 1 && played.error().capture && played.error().capture->device_not_found &&
                             !track.progress->snapshot().offset && sources_.has_value();
      if (!retryable) return std::unexpected(played.error().error);
      if (!retry_start) retry_start = Clock::now();
      if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        return std::unexpected(state_change_error());
      sources_->release_system();
      const auto until = *retry_start + RETRY_WINDOW;
      const auto now = Clock::now();
      std::this_thread::sleep_for(std::min<Clock::duration>(RETRY_PAUSE, until > now ? until - now : Clock::duration::zero()));
      if (Clock::now() - *retry_start >= RETRY_WINDOW) return std::unexpected(played.error().error);
      if (auto ok = sources_->activate_devices(); !ok) return std::unexpected(ok.error());
      ++attempts;
      played = play_once();
    }
    if (attempts > 1) warn(fmt::format("system capture start recovered after {} attempts", attempts));
  }
  return {};
}

void MediaPipeline::warn(const std::string& text) {
  quality_warnings_ = saturating_add(quality_warnings_, 1);
  if (first_warning_) return;
  // At most 1024 characters (not bytes).
  std::size_t chars = 0, cut = 0;
  while (cut < text.size() && chars < 1024) {
    const auto lead = static_cast<unsigned char>(text[cut]);
    cut += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
  }
  first_warning_ = text.substr(0, std::min(cut, text.size()));
}

std::optional<double> MediaPipeline::level_from_db(double db) {
  const double value = std::pow(10.0, db / 20.0);
  if (!std::isfinite(value)) return std::nullopt;
  return std::min(value, 1.0);
}

mm::Result<void> MediaPipeline::pump_track(std::size_t index) {
  Track& track = tracks_[index];
  g_autoptr(GstBus) bus = gst_element_get_bus(track.pipeline.get());
  if (!bus) return mm::fail("Missing capture bus");
  mm::Result<void> result;
  for (int i = 0; i < MAX_MESSAGES && result; ++i) {
    g_autoptr(GstMessage) message = gst_bus_pop(bus);
    if (!message) break;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS: track.eos = true; break;
      case GST_MESSAGE_ERROR: result = mm::fail(capture_error(index, message).error()); break;
      case GST_MESSAGE_WARNING: {
        g_autoptr(GError) error = nullptr;
        gst_message_parse_warning(message, &error, nullptr);
        warn(error ? error->message : "");
        break;
      }
      case GST_MESSAGE_ELEMENT: {
        const GstStructure* structure = gst_message_get_structure(message);
        if (!structure) break;
        if (gst_structure_has_name(structure, "level")) {
          if (auto db = first_rms(structure))
            if (auto level = level_from_db(*db); level && index < levels_.size()) levels_[index] = *level;
        } else if (gst_structure_has_name(structure, "splitmuxsink-fragment-closed")) {
          const bool had_audio = track.progress->snapshot().samples > 0;
          if (track.closed.size() >= MAX_CLOSED) {
            result = mm::fail("Closed recording fragments remain busy");
            break;
          }
          const gchar* location = gst_structure_get_string(structure, "location");
          if (!location) {
            result = mm::fail("Fragment-closed message has no text field location");
            break;
          }
          track.closed.push_back(ClosedFragment{location, had_audio});
        }
        break;
      }
      default: break;
    }
  }
  return result;
}

mm::Result<bool> MediaPipeline::pump(std::chrono::nanoseconds wait) {
  for (std::size_t index = 0; index < tracks_.size(); ++index)
    if (auto ok = pump_track(index); !ok) return std::unexpected(ok.error());
  if (auto ok = seal_pending_fragments(); !ok) return std::unexpected(ok.error());
  service_live();
  if (std::all_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.eos; })) return true;
  wakeup_->wait_for(std::min<std::chrono::nanoseconds>(wait, MAX_PUMP_SLEEP));
  return false;
}

mm::Result<void> MediaPipeline::seal_pending_fragments() {
  if (!archive_) return mm::fail("Missing archive owner");
  const auto started = Clock::now();
  for (auto& track : tracks_) {
    while (!track.closed.empty()) {
      const ClosedFragment& fragment = track.closed.front();
      if (auto ok = archive_->close_fragment(fragment.location, fragment.had_audio); !ok)
        return mm::fail(ok.error().context("Sealing closed recording fragment"));
      track.closed.erase(track.closed.begin());
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  longest_fragment_seal_ms_ = std::max<std::uint64_t>(longest_fragment_seal_ms_, static_cast<std::uint64_t>(took));
  return {};
}

mm::Result<void> MediaPipeline::request_stop() {
  for (auto& track : tracks_)
    if (!gst_element_send_event(track.pipeline.get(), gst_event_new_eos())) return mm::fail("Capture rejected stop");
  return {};
}

mm::Result<Finished> MediaPipeline::finish_with_seal_timing(MediaPipeline pipeline, std::chrono::nanoseconds budget) {
  const auto deadline = Clock::now() + budget;
  while (true) {
    const auto now = Clock::now();
    auto done = pipeline.pump(deadline > now ? deadline - now : std::chrono::nanoseconds::zero());
    if (!done) return std::unexpected(done.error());
    if (*done) break;
    if (Clock::now() >= deadline) return mm::fail("Media finalization exceeded its budget");
  }
  std::vector<Progress> snapshots;
  for (const auto& track : pipeline.tracks_) snapshots.push_back(track.progress->snapshot());
  const auto drift = relative_drift(snapshots);
  if (!pipeline.archive_) return mm::fail("Missing archive owner");
  std::vector<std::optional<std::uint64_t>> offsets;
  for (const auto& snapshot : snapshots) offsets.push_back(snapshot.offset);
  const std::optional<double> stored = drift && std::isfinite(*drift) ? drift : std::nullopt;
  if (auto ok = archive::persist_tracks(pipeline.archive_->root(), offsets, stored); !ok)
    return std::unexpected(ok.error());
  startup::diagnostic(drift_line(drift));
  for (auto& track : pipeline.tracks_)
    if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
      return std::unexpected(state_change_error());
  if (auto ok = pipeline.seal_pending_fragments(); !ok) return std::unexpected(ok.error());
  if (!pipeline.archive_) return mm::fail("Archive ownership is missing");
  Finished finished{std::move(*pipeline.archive_), pipeline.longest_fragment_seal_ms_};
  pipeline.archive_.reset();
  return finished;
}

bool MediaPipeline::check_progress(Instant now, bool paused, bool stopping) {
  if (paused) last_pause_ = now;
  std::vector<Observed> observed;
  std::vector<std::uint8_t> flags;
  for (const auto& track : tracks_) {
    auto snapshot = track.progress->snapshot();
    observed.push_back(Observed{snapshot.first, snapshot.last});
    flags.push_back(track.warned);
  }
  const bool result = check_silence(observed, flags, quality_warnings_, now, last_pause_, stopping);
  for (std::size_t i = 0; i < tracks_.size(); ++i) tracks_[i].warned = flags[i];
  return result;
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> MediaPipeline::capture_gaps() const {
  std::uint64_t count = 0, lost = 0, longest = 0;
  for (const auto& track : tracks_) {
    auto snapshot = track.progress->snapshot();
    count = saturating_add(count, snapshot.gap_count);
    lost = saturating_add(lost, snapshot.lost_ns);
    longest = std::max(longest, snapshot.longest_gap_ns);
  }
  return {count, lost / 1'000'000, longest / 1'000'000};
}

std::optional<std::string> MediaPipeline::first_warning() const {
  std::vector<std::uint8_t> flags;
  for (const auto& track : tracks_) flags.push_back(track.warned);
  return compose_first_warning(first_warning_, flags);
}

std::uint64_t MediaPipeline::captured_frames() const {
  std::uint64_t frames = 0;
  for (const auto& track : tracks_) {
    auto snapshot = track.progress->snapshot();
    if (snapshot.frames > 0) frames = std::max(frames, saturating_add(snapshot.offset.value_or(0), snapshot.frames));
  }
  return frames;
}

void MediaPipeline::service_live() {
  if (!live_) return;
  auto fail = [this](const mm::Error& error) { disable_live(error.message()); };
  if (auto checked = live_->check(); !checked) return fail(checked.error());

  // A running track 5 s behind the leading one and silent for 5 s holds the preview back
  // for good: give up on it.
  std::vector<Progress> snapshots;
  for (const auto& track : tracks_) snapshots.push_back(track.progress->snapshot());
  std::uint64_t leading = 0;
  std::optional<Instant> earliest;
  for (const auto& s : snapshots) {
    leading = std::max(leading, s.offset.value_or(0) + s.frames);
    if (s.first && (!earliest || *s.first < *earliest)) earliest = s.first;
  }
  const auto now = Clock::now();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].eos) continue;
    const auto& s = snapshots[i];
    const std::uint64_t end = s.offset.value_or(0) + s.frames;
    const std::optional<Instant> reference = s.last ? s.last : earliest;
    if (!reference) continue;
    if (leading - std::min(leading, end) >= live::QUEUE_LIMIT && now - *reference >= std::chrono::seconds(5))
      return disable_live("live_coverage_gap");
  }

  for (int pass = 0; pass < live::MAX_PASSES; ++pass) {
    bool any = false;
    for (std::size_t index = 0; index < tracks_.size(); ++index) {
      g_autoptr(GstSample) sample = gst_app_sink_try_pull_sample(tracks_[index].live.get(), 0);
      if (!sample) continue;
      any = true;
      const auto offset = tracks_[index].progress->snapshot().offset;
      if (!offset) return disable_live("Missing capture offset");
      auto pushed = live_->push_track(index, *offset, sample);
      if (!pushed) return fail(pushed.error());
    }
    std::vector<bool> ended;
    for (const auto& track : tracks_) ended.push_back(track.eos && gst_app_sink_is_eos(track.live.get()));
    if (auto mixed = live_->mix(ended); !mixed) return fail(mixed.error());
    if (!any) break;
  }
}

std::vector<live::Output> MediaPipeline::take_live() {
  service_live();
  if (!live_) return {};
  auto taken = live_->take();
  if (!taken) {
    disable_live(taken.error().message());
    return {};
  }
  return std::move(*taken);
}

void MediaPipeline::disable_live(const std::string& reason) {
  if (!live_failure_) live_failure_ = reason;
  live_.reset();
}

bool MediaPipeline::live_ended() {
  if (!live_) return true;
  service_live();
  return !live_ || live_->ended();
}

bool MediaPipeline::live_delivery_pending() const { return live_ && live_->delivery_pending(); }

}  // namespace pipeline
