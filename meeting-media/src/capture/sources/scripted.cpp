// Test builds only (see CMakeLists.txt).
#include "capture/sources/scripted.hpp"

#include <gst/app/gstappsrc.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <sstream>
#include <vector>

#include "base/console.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "capture/gst.hpp"

namespace sources::scripted {
namespace {

// Accepts decimal digits only, since strtoull alone would take a sign and turn "-1" into a huge
// value.
std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

// Applies the words from left to right over the defaults, so a later word overrides an earlier
// one: "tone=300,ramp" ends as a ramp. The first bad word ends the parse.
mm::Result<Script> parse(const std::string& text) {
  Script script;
  std::stringstream words(text);
  std::string word;
  while (std::getline(words, word, ',')) {
    auto eq = word.find('=');
    // Without an equals sign `eq` is npos and the whole word becomes the key; a bare "tone" then
    // fails on its empty value.
    std::string key = word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    auto bad = [&] { return mm::fail("Invalid scripted source word: " + word); };
    if (key == "ramp")
      script.signal = Script::Signal::ramp;
    else if (key == "silence")
      script.signal = Script::Signal::silence;
    else if (key == "never")
      script.never = true;
    else if (key == "tone") {
      auto hz = number(value);
      if (!hz || *hz == 0) return bad();
      script.signal = Script::Signal::tone;
      script.tone_hz = static_cast<double>(*hz);
    } else if (key == "rate") {
      auto hz = number(value);
      if (!hz || *hz < 8000 || *hz > 192000) return bad();
      script.rate = static_cast<int>(*hz);
    } else if (key == "delay") {
      auto ms = number(value);
      if (!ms) return bad();
      script.delay_ms = *ms;
    } else if (key == "stall") {
      auto ms = number(value);
      if (!ms) return bad();
      script.stall_ms = *ms;
    } else if (key == "holes") {
      auto colon = value.find(':');
      auto every = number(value.substr(0, colon));
      auto len = colon == std::string::npos ? std::nullopt : number(value.substr(colon + 1));
      // EVERY must not be zero because run() reads a zero hole_every_ms as no holes.
      if (!every || !len || *every == 0) return bad();
      script.hole_every_ms = *every;
      script.hole_len_ms = *len;
    } else if (key == "notfound") {
      auto n = number(value);
      if (!n || *n > 1000) return bad();
      script.not_found = static_cast<int>(*n);
    } else if (!key.empty()) {
      return bad();
    }
  }
  return script;
}

Feeder::Feeder(Script script) : script_(script), not_found_left_(script.not_found) {
  element_.reset(gst_element_factory_make("appsrc", nullptr));
  if (!element_) return;
  g_object_set(element_.get(), "caps", pipeline::mono_caps(script_.rate).get(), "is-live", TRUE, "format",
               GST_FORMAT_TIME, "block", FALSE, nullptr);
  // Makes the floating reference a real one held by element_; otherwise the bin that the element
  // joins would take it over.
  gst_object_ref_sink(element_.get());
  g_signal_connect(element_.get(), "need-data", G_CALLBACK(&Feeder::on_need_data), this);
}

// The thread is joined while element_ is alive, because run() pushes into it. Its sleeps look at
// stop_ about every 20 ms, which keeps the join short.
Feeder::~Feeder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (element_) g_signal_handlers_disconnect_by_data(element_.get(), this);
}

bool Feeder::device_present() {
  if (not_found_left_ > 0) {
    --not_found_left_;
    return false;
  }
  return true;
}

// need-data can fire repeatedly, and the once flag lets the first one alone start the thread. A
// failed start is logged and not tried again.
void Feeder::on_need_data(GstElement*, guint, gpointer self) {
  auto* feeder = static_cast<Feeder*>(self);
  std::call_once(feeder->started_, [feeder] {
    auto thread = threads::spawn_thread("mm-scripted", [feeder] { feeder->run(); });
    if (thread)
      feeder->thread_ = std::move(*thread);
    else
      console::diagnostic("Scripted source cannot start: {}", thread.error().message());
  });
}

// Makes one 10 ms block per round: stall, hole, fill, wait, push. Timestamps and pacing both
// follow `sample`, so a hole is a jump in the timestamps and also a real pause of that length.
void Feeder::run() {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  auto sleep_until_or_stop = [&](steady_clock::time_point when) {
    while (!stop_ && steady_clock::now() < when)
      std::this_thread::sleep_for(std::min<nanoseconds>(when - steady_clock::now(), milliseconds(20)));
    return !stop_;
  };
  if (script_.never) {
    sleep_until_or_stop(steady_clock::time_point::max());
    return;
  }
  const std::uint64_t chunk = static_cast<std::uint64_t>(script_.rate) / 100;  // 10 ms
  std::uint64_t sample = 0;    // next sample on the source's timeline (holes included)
  std::uint64_t audio_ms = 0;  // audio delivered so far, holes excluded
  std::uint64_t next_hole = script_.hole_every_ms;
  const auto delay = milliseconds(script_.delay_ms);
  std::vector<std::int16_t> block(chunk);
  while (!stop_) {
    // With stall=1000 this is reached after 100 blocks. No end of stream is sent, so the graph
    // just sees the data cease.
    if (script_.stall_ms && audio_ms >= *script_.stall_ms) {
      sleep_until_or_stop(steady_clock::time_point::max());
      return;
    }
    if (script_.hole_every_ms && audio_ms >= next_hole) {
      // With holes=1000:200 at 48000 Hz the first hole skips 9600 samples: the next block starts
      // at sample 57600, or 1.2 s.
      sample += static_cast<std::uint64_t>(script_.rate) * script_.hole_len_ms / 1000;
      next_hole += script_.hole_every_ms;
    }
    for (std::uint64_t i = 0; i < chunk; ++i) {
      std::uint64_t s = sample + i;
      switch (script_.signal) {
        case Script::Signal::ramp:
          // The value follows the timeline position, so a hole shows as a jump in the ramp; sample
          // 40000 reads as -25536.
          block[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(s & 0xFFFF));
          break;
        case Script::Signal::tone:
          block[i] = static_cast<std::int16_t>(
              std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * script_.tone_hz *
                                            static_cast<double>(s) / script_.rate)));
          break;
        case Script::Signal::silence:
          block[i] = 0;
          break;
      }
    }
    // Scaled from the running count, so rounding does not add up over the blocks, and without the
    // 64-bit overflow of a plain product.
    const auto pts = gst_util_uint64_scale(sample, GST_SECOND, script_.rate);
    // Real-time pacing: a buffer leaves once its last sample would have been captured.
    if (!sleep_until_or_stop(start + delay +
                             nanoseconds(gst_util_uint64_scale(sample + chunk, GST_SECOND, script_.rate))))
      return;
    GstBuffer* buffer = gst_buffer_new_memdup(block.data(), block.size() * sizeof(std::int16_t));
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(chunk, GST_SECOND, script_.rate);
    // The push takes the buffer over even when it fails, so there is nothing to unref here.
    if (gst_app_src_push_buffer(GST_APP_SRC(element_.get()), buffer) != GST_FLOW_OK) return;
    sample += chunk;
    audio_ms += 10;
  }
}

}  // namespace sources::scripted

namespace sources {
namespace {

// The scripts a test set, microphone first; read when the sources are made.
struct Scripts {
  std::mutex mutex;
  std::string text[2];
};
Scripts& scripts() {
  static Scripts held;
  return held;
}

}  // namespace

void testing::set_script(bool system, std::string script) {
  std::lock_guard lock(scripts().mutex);
  scripts().text[system ? 1 : 0] = std::move(script);
}

// Null tells the caller to use the real device; a bad script or a missing appsrc is an error
// instead.
mm::Result<std::unique_ptr<StandIn>> stand_in(bool system) {
  std::string text;
  {
    std::lock_guard lock(scripts().mutex);
    text = scripts().text[system ? 1 : 0];
  }
  if (text.empty()) return nullptr;
  auto feeder = std::make_unique<scripted::Feeder>(TRY(scripted::parse(text)));
  if (!feeder->element())
    return mm::fail(mm::Error("could not create element appsrc")
                        .context("Required capture plugin is unavailable: appsrc"));
  return feeder;
}

}  // namespace sources
