// The live preview fed from the capture graphs: each track's preview sink drained into the
// mixer on every turn, and the mixer's output handed to the control loop.
#include <algorithm>

#include "capture/pipeline.hpp"

namespace pipeline {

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
      return disable_live(live::COVERAGE_GAP);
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
    // A track closed before any audio sends its preview sink no end of stream.
    std::vector<bool> ended;
    for (std::size_t index = 0; index < tracks_.size(); ++index)
      ended.push_back(tracks_[index].eos &&
                      (snapshots[index].closed || gst_app_sink_is_eos(tracks_[index].live.get())));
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

bool MediaPipeline::live_delivery_pending() const {
  return live_ && live_->delivery_pending();
}

}  // namespace pipeline
