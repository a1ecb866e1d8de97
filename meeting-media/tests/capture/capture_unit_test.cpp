// The capture side's own arithmetic, without a device: start offsets, gaps, frame stamps, the
// silence check, drift, the live mixer, output timestamps, levels and capture errors.
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "capture/gst.hpp"
#include "capture/preview_mixer.hpp"
#include "capture/pipeline.hpp"
#include "capture/progress.hpp"
#include "capture/sources/scripted.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using pipeline::Clock;
using pipeline::Instant;

// Offsets are counted in frames at 48 kHz: 250 ms × 48 frames per ms is 12000. A track that starts
// before the epoch is held at 0, because the unsigned result cannot go negative. The last check
// uses 31250 ns, exactly 1.5 frames, so a half rounds up to 2.
TEST(CaptureProgress, StartOffsetsOnTheCommonTimeline) {
  const Instant epoch = Instant{} + 100s;
  EXPECT_EQ(pipeline::start_offset(epoch, epoch), 0u);
  EXPECT_EQ(pipeline::start_offset(epoch + 250ms, epoch), 12000u);
  EXPECT_EQ(pipeline::start_offset(epoch - 1s, epoch), 0u);
  // Rounded to the nearest frame.
  EXPECT_EQ(pipeline::start_offset(epoch + std::chrono::nanoseconds(31250), epoch), 2u);
}

// Each buffer of 480 frames at 48000 Hz lasts 10 ms, and the last argument marks it as following a
// gap. Marked buffers in a row form one run, and an unmarked one ends it. The pattern yes, yes,
// no, yes therefore gives two runs, of 20 ms and 10 ms.
TEST(CaptureProgress, GapRunsAreCountedOnce) {
  pipeline::Progress progress;
  const Instant now{};
  pipeline::count_buffer(progress, now, 480, 48000, true);
  pipeline::count_buffer(progress, now, 480, 48000, true);
  pipeline::count_buffer(progress, now, 480, 48000, false);
  pipeline::count_buffer(progress, now, 480, 48000, true);
  EXPECT_EQ(progress.gap_count, 2u);
  EXPECT_EQ(progress.lost_ns / 1'000'000, 30u);
  EXPECT_EQ(progress.longest_gap_ns / 1'000'000, 20u);
  // Frames count whether or not their buffer is marked as a gap: 4 × 480 = 1920.
  EXPECT_EQ(progress.samples, 1920u);
  // The position stays one buffer behind the total: 1920 - 480 = 1440 frames, or 0.03 s.
  EXPECT_DOUBLE_EQ(progress.position, 1440.0 / 48000.0);
}

// No timestamp goes in, so the stamps follow from the running frame count alone. Two earlier
// buffers put the third at frame 960, which is 960 / 48000 = 20 ms, and it ends at frame 1440.
TEST(CaptureProgress, FramesAreRestampedGaplessly) {
  pipeline::Progress progress;
  pipeline::stamp_frames(progress, 480);
  pipeline::stamp_frames(progress, 480);
  const auto third = pipeline::stamp_frames(progress, 480);
  EXPECT_EQ(third.pts_ns, 20'000'000u);
  EXPECT_EQ(third.duration_ns, 10'000'000u);
  EXPECT_EQ(third.offset, 960u);
  EXPECT_EQ(third.offset_end, 1440u);
}

// Each track is given as the instants of its first and its last delivery, both empty if nothing
// has come. The limit is strict: at exactly 8 s nothing is flagged, one nanosecond later the track
// is stalled.
TEST(CaptureProgress, SilenceCheck) {
  const Instant t0 = Instant{} + 1000s;
  struct Case {
    const char* name;
    std::vector<pipeline::Observed> tracks;
    Instant now;
    std::optional<Instant> pause;
    bool stopping;
    bool result;
    std::vector<std::uint8_t> flags;
    std::uint64_t warnings;
  };
  // The return value is true only in the stall case; an absent track raises a flag and a warning
  // but still returns false. In the pause case silence counts from the pause instant, so 9 s - 5 s
  // = 4 s stays under the limit although the last delivery is 9 s old.
  const std::vector<Case> cases = {
      {"exactly 8 s of silence flags nothing", {{t0, t0}}, t0 + 8s, {}, false, false, {0}, 0},
      {"8 s and a nanosecond flags a stall",
       {{t0, t0}},
       t0 + 8s + 1ns,
       {},
       false,
       true,
       {pipeline::FLAG_STALLED},
       1},
      {"a silent second track is absent once the first has delivered for 8 s",
       {{t0, t0 + 9s}, {{}, {}}},
       t0 + 9s,
       {},
       false,
       false,
       {0, pipeline::FLAG_ABSENT},
       1},
      {"stopping flags a track that never delivered at once",
       {{t0, t0 + 1s}, {{}, {}}},
       t0 + 1s,
       {},
       true,
       false,
       {0, pipeline::FLAG_ABSENT},
       1},
      {"a pause moves the silence clock", {{t0, t0}}, t0 + 9s, t0 + 5s, false, false, {0}, 0},
      {"nothing delivered yet", {{{}, {}}}, t0, {}, false, false, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty on purpose: the check itself must give it one entry per track, as the
    // comparison with the expected flags shows.
    std::vector<std::uint8_t> flags;
    std::uint64_t warnings = 0;
    EXPECT_EQ(pipeline::check_silence(c.tracks, flags, warnings, c.now, c.pause, c.stopping), c.result);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(warnings, c.warnings);
    // A flag is raised once.
    pipeline::check_silence(c.tracks, flags, warnings, c.now, c.pause, c.stopping);
    // The second call gets the flags the first one left behind. Those remember what was already
    // reported, so the count must not grow while the silence goes on.
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The position in the list picks the track's name, 0 for the microphone and 1 for the system. A
// stored warning comes first, then the entries joined with a semicolon, absent before stalled when
// one track has both flags.
TEST(CaptureProgress, FirstWarningJoinsStoredAndTrackEntries) {
  EXPECT_EQ(pipeline::compose_first_warning("late start", {pipeline::FLAG_ABSENT | pipeline::FLAG_STALLED}),
            "late start; native_capture_track: microphone absent; native_capture_track: microphone stalled");
  EXPECT_EQ(pipeline::compose_first_warning({}, {0, pipeline::FLAG_ABSENT}),
            "native_capture_track: system absent");
  // With neither a stored warning nor a flag the result is no value, not an empty string.
  EXPECT_EQ(pipeline::compose_first_warning({}, {0, 0}), std::nullopt);
}

// Drift compares how much audio each track delivered with the time between its first and last
// delivery. Here 10 s of audio came in 10 s, and two such tracks differ by nothing. A single track
// has no partner to compare with and gives no value, which is distinct from a drift of zero.
TEST(CaptureProgress, DriftOfTwoEqualClocksIsZeroAndOneTrackHasNone) {
  pipeline::Progress a;
  a.first = Instant{} + 1s;
  a.last = Instant{} + 11s;
  a.position = 10.0;
  EXPECT_EQ(pipeline::relative_drift({a, a}), 0.0);
  EXPECT_EQ(pipeline::relative_drift({a}), std::nullopt);
  pipeline::Progress fast = a;
  // An extra 0.0001 s over 10 s is one part in 100000, or 10 ppm. The sign is positive when the
  // second track runs faster than the first.
  fast.position = 10.0001;
  EXPECT_NEAR(*pipeline::relative_drift({a, fast}), 10.0, 1e-6);
  EXPECT_EQ(pipeline::drift_line(std::nullopt),
            "native_relative_drift_ppm=None (delivery observations; no correction)");
  // Whole numbers keep one decimal place, so zero prints as 0.0 and cannot be mistaken for the
  // None of a missing value.
  EXPECT_EQ(pipeline::drift_line(0.0),
            "native_relative_drift_ppm=Some(0.0) (delivery observations; no correction)");
  EXPECT_EQ(pipeline::drift_line(-3.0),
            "native_relative_drift_ppm=Some(-3.0) (delivery observations; no correction)");
}

// Lays samples out as little-endian 16-bit bytes, the form push_track takes. Going through the
// unsigned type first keeps the shift free of sign bits: -30000 is 0x8AD0 and becomes D0, then 8A.
std::vector<std::uint8_t> pcm(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (auto s : samples) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// Collects what the mixer hands out: all samples joined together, and for each chunk the frame
// position just after it. Nothing clears it between calls, so a reused object holds the whole
// output so far.
struct Mixed {
  std::vector<std::int16_t> samples;
  std::vector<std::uint64_t> ends;
};

// Mixes whatever is ready into `out`. `ended` has one entry per expected track, so its length also
// tells the mixer how many tracks to wait for.
mm::Result<void> mix(live::Preview& preview, std::vector<bool> ended, Mixed& out) {
  return preview.mix(ended,
                     [&](const std::vector<std::int16_t>& chunk, std::uint64_t after) -> mm::Result<void> {
                       out.samples.insert(out.samples.end(), chunk.begin(), chunk.end());
                       out.ends.push_back(after);
                       return {};
                     });
}

TEST(CaptureLive, MicrophoneOnlyChunksAreItsSamples) {
  live::Preview preview;
  std::vector<std::int16_t> ramp(1000);
  for (int i = 0; i < 1000; ++i) ramp[i] = static_cast<std::int16_t>(i);
  auto bytes = pcm(ramp);
  // The arguments are the track, its start offset on the common timeline, the buffer's own frame
  // offset within the track, the data and its size in bytes.
  ASSERT_TRUE(preview.push_track(0, 0, 0, bytes.data(), bytes.size()));
  Mixed out;
  ASSERT_TRUE(mix(preview, {false}, out));
  // Chunks hold 480 frames, so 1000 samples give two full ones. The other 40 stay queued until the
  // track is marked as ended.
  EXPECT_EQ(out.ends, (std::vector<std::uint64_t>{480, 960}));
  EXPECT_EQ(out.samples, std::vector<std::int16_t>(ramp.begin(), ramp.begin() + 960));
  // Once the track ends, the last partial chunk goes out too.
  ASSERT_TRUE(mix(preview, {true}, out));
  EXPECT_EQ(out.ends.back(), 1000u);
  EXPECT_EQ(out.samples, ramp);
}

TEST(CaptureLive, LateSecondTrackIsSummedFromItsOffsetWithSaturation) {
  live::Preview preview;
  auto loud = pcm(std::vector<std::int16_t>(24000, 30000));
  auto quiet = pcm(std::vector<std::int16_t>(12000, -30000));
  auto late = pcm(std::vector<std::int16_t>(12000, 30000));
  ASSERT_TRUE(preview.push_track(0, 0, 0, loud.data(), loud.size()));
  Mixed out;
  // The system track has not delivered yet: nothing is mixed.
  ASSERT_TRUE(mix(preview, {false, false}, out));
  EXPECT_TRUE(out.samples.empty());
  // The track starts at frame 12000 and holds 12000 frames, so it ends at 24000 together with the
  // first one.
  ASSERT_TRUE(preview.push_track(1, 12000, 0, late.data(), late.size()));
  ASSERT_TRUE(mix(preview, {false, false}, out));
  ASSERT_EQ(out.samples.size(), 24000u);
  // Frame 11999 is the last with the first track alone. From 12000 on the sum would be 60000,
  // which is held at the 16-bit maximum instead of wrapping to a negative value.
  EXPECT_EQ(out.samples[11999], 30000);
  EXPECT_EQ(out.samples[12000], 32767);
  live::Preview negative;
  auto a = pcm(std::vector<std::int16_t>(480, -30000));
  ASSERT_TRUE(negative.push_track(0, 0, 0, a.data(), a.size()));
  // 960 bytes are 480 samples, as many as the other track has. Their sum of -60000 is held at
  // -32768.
  ASSERT_TRUE(negative.push_track(1, 0, 0, quiet.data(), 960));
  Mixed low;
  ASSERT_TRUE(mix(negative, {false, false}, low));
  ASSERT_EQ(low.samples.size(), 480u);
  EXPECT_EQ(low.samples[0], -32768);
}

TEST(CaptureLive, FeedErrorsAndSkips) {
  live::Preview preview;
  // An even number of bytes, so it is the size that gets refused and not the alignment.
  std::vector<std::uint8_t> big(480002, 0);
  auto too_big = preview.push_track(0, 0, 0, big.data(), big.size());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "Preview exceeds queue budget");
  // Three bytes are one sample and a half, and a sample must not be split between buffers.
  auto odd = preview.push_track(0, 0, 0, big.data(), 3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "Invalid preview alignment");
  EXPECT_EQ(preview.push_track(0, 0, std::nullopt, big.data(), 2).error().message(),
            "Missing preview offset");

  auto chunk = pcm(std::vector<std::int16_t>(480, 1));
  // The refused buffers above left the queue usable, and this one still goes in at frame 0. The
  // next expected offset is then 480, which puts 100 behind it and 2400 ahead.
  ASSERT_TRUE(preview.push_track(0, 0, 0, chunk.data(), chunk.size()));
  // Going backwards is a coverage gap; skipping ahead restarts the queue there.
  EXPECT_EQ(preview.push_track(0, 0, 100, chunk.data(), chunk.size()).error().message(), "live_coverage_gap");
  ASSERT_TRUE(preview.push_track(0, 0, 2400, chunk.data(), chunk.size()));
  Mixed out;
  ASSERT_TRUE(mix(preview, {false}, out));
  // A single chunk comes out, ending at 2400 + 480 = 2880. The 480 frames queued before the skip
  // are dropped, not mixed.
  EXPECT_EQ(out.ends, (std::vector<std::uint64_t>{2880}));
}

// The arguments are the actual and the expected timestamp. One sample at 16 kHz lasts 62500 ns:
// 40000 ns off in either direction snaps to the expected time, 100000 ns ahead is kept as a real
// jump, and 70000 ns behind is an error because output must not overlap.
TEST(CaptureLive, OutputTimestampsSnapWithinOneSample) {
  EXPECT_EQ(*live::align_output_pts(1'000'040'000, 1'000'000'000), 1'000'000'000u);
  EXPECT_EQ(*live::align_output_pts(1'000'100'000, 1'000'000'000), 1'000'100'000u);
  EXPECT_EQ(*live::align_output_pts(999'960'000, 1'000'000'000), 1'000'000'000u);
  EXPECT_EQ(live::align_output_pts(999'930'000, 1'000'000'000).error().message(), "live_coverage_gap");
  EXPECT_EQ(*live::align_output_pts(0, 0), 0u);
}

// Decibels become a linear amplitude, so -20 dB is 10^(-20/20) = 0.1. Values above full scale are
// held at 1.0, minus infinity is plain silence, and NaN gives no level at all.
TEST(CapturePipeline, LevelsFromDecibels) {
  EXPECT_EQ(pipeline::MediaPipeline::level_from_db(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(pipeline::MediaPipeline::level_from_db(6.0), 1.0);
  EXPECT_NEAR(*pipeline::MediaPipeline::level_from_db(-20.0), 0.1, 1e-12);
  EXPECT_EQ(pipeline::MediaPipeline::level_from_db(std::nan("")), std::nullopt);
}

TEST(CapturePipeline, CaptureErrorsNameTheElementAndFoldTheDebugText) {
  g_autoptr(GError) not_found =
      g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Device gone");
  // A missing element name is replaced by a fixed phrase. Runs of line breaks, tabs and spaces in
  // the debug text shrink to one space and the ends are trimmed, which keeps the diagnostic on one
  // line.
  auto error = pipeline::describe_capture_error(1, nullptr, not_found, "line one\n\t line two  \n");
  EXPECT_EQ(error.diagnostic,
            "Capture pipeline failed on track 1 at unknown element: Device gone; line one line two");
  EXPECT_TRUE(error.device_not_found);
  g_autoptr(GError) failed = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Broken");
  // Without debug text the message ends after the error itself, with no trailing semicolon. The
  // error domain is the same as above, so the code alone decides device_not_found.
  auto other = pipeline::describe_capture_error(0, "pulsesrc0", failed, nullptr);
  EXPECT_EQ(other.diagnostic, "Capture pipeline failed on track 0 at pulsesrc0: Broken");
  EXPECT_FALSE(other.device_not_found);
}

TEST(CapturePipeline, SystemDescriptionLacksOnlyTheVoiceProcessing) {
  const std::string microphone = pipeline::launch_description(0);
  const std::string system = pipeline::launch_description(1);
  const std::string dsp = "! webrtcdsp echo-cancel=false noise-suppression=true gain-control=true";
  const auto at = microphone.find(dsp);
  ASSERT_NE(at, std::string::npos);
  // Cutting the voice processing out of the microphone's text must leave the system's text
  // exactly, so any other difference between the two fails here.
  EXPECT_EQ(microphone.substr(0, at) + microphone.substr(at + dsp.size()), system);
  // The two spaces are what remains on either side of the removed element.
  EXPECT_NE(system.find("interval=100000000  ! tee name=output"), std::string::npos);
}

// A file sink that takes its end of stream while the graph is still on its way to playing
// posts it again once it plays, and the archive sink then reports the same fragment closed a
// second time. On a busy machine that is what a short recording's graph does; here the repeat
// is posted by hand once the fragment is sealed.
TEST(CapturePipeline, AFragmentReportedClosedTwiceIsSealedOnce) {
  ASSERT_TRUE(pipeline::init_media());
  test_support::TempDir folder;
  const std::filesystem::path root = folder.path() / "archive";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  auto archive = archive::Archive::recover(root);
  ASSERT_TRUE(archive) << archive.error().full();

  sys::Ref<GstElement> source(gst_element_factory_make("appsrc", nullptr));
  ASSERT_TRUE(source);
  // A new element carries a floating reference, which the graph would take over. Sinking it first
  // gives the test its own, so `source` can still be used after the graph has it.
  gst_object_ref_sink(source.get());
  // Buffers below are stamped in nanoseconds, so the source must work in time format rather than
  // its default of bytes.
  g_object_set(source.get(), "caps", pipeline::mono_caps(48000).get(), "format", GST_FORMAT_TIME, nullptr);
  auto graph = pipeline::MediaPipeline::create(std::move(*archive), source.get(), nullptr);
  ASSERT_TRUE(graph) << graph.error().full();
  ASSERT_TRUE(graph->start());

  // 4800 frames at 48 kHz are the 100 ms set as the duration, at two bytes a frame.
  constexpr std::uint64_t FRAMES = 4800;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, FRAMES * 2, nullptr);
  gst_buffer_memset(buffer, 0, 0, FRAMES * 2);
  GST_BUFFER_PTS(buffer) = 0;
  GST_BUFFER_DURATION(buffer) = 100 * GST_MSECOND;
  // The push takes over the buffer, so it is neither released nor touched afterwards.
  ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source.get()), buffer), GST_FLOW_OK);
  ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(source.get())), GST_FLOW_OK);

  const auto open = root / "microphone-part-00000000.wav.open";
  const auto sealed = root / "microphone-part-00000000.wav";
  // Goes on until the latest pump reports the end and the sealed name exists. Either alone is not
  // enough, since the repeat must arrive after sealing.
  for (bool ended = false; !ended || !std::filesystem::exists(sealed);) {
    auto pumped = graph->pump(std::chrono::milliseconds(50));
    ASSERT_TRUE(pumped) << pumped.error().full();
    ended = *pumped;
  }

  // The source's parent is the bin of its track, where the archive sink is found by name.
  sys::Ref<GstObject> track(gst_object_get_parent(GST_OBJECT(source.get())));
  ASSERT_TRUE(track);
  sys::Ref<GstElement> sink(gst_bin_get_by_name(GST_BIN(track.get()), "archive"));
  ASSERT_TRUE(sink);
  // The repeat names the open file, as that is the path the sink writes to. The message takes over
  // the structure, and posting takes over the message.
  GstStructure* closed = gst_structure_new("splitmuxsink-fragment-closed", "location", G_TYPE_STRING,
                                           open.c_str(), "running-time", G_TYPE_UINT64, guint64{0}, nullptr);
  ASSERT_TRUE(gst_element_post_message(sink.get(), gst_message_new_element(GST_OBJECT(sink.get()), closed)));

  auto finished =
      pipeline::MediaPipeline::finish_with_seal_timing(std::move(*graph), std::chrono::seconds(60));
  ASSERT_TRUE(finished) << finished.error().full();
  auto receipt = finished->archive.export_to(folder.path() / "out.wav");
  ASSERT_TRUE(receipt) << receipt.error().full();
  // A fragment counted twice would show up here as 9600 frames.
  EXPECT_EQ(receipt->frames, FRAMES);
  EXPECT_EQ(receipt->unsealed_fragments, 0u);
}

TEST(CaptureSources, ScriptWordsAreCheckedStrictly) {
  auto script = sources::scripted::parse("tone=440,rate=44100,delay=200,stall=1000,holes=500:20,notfound=2");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->signal, sources::scripted::Script::Signal::tone);
  EXPECT_EQ(script->rate, 44100);
  EXPECT_EQ(script->delay_ms, 200u);
  EXPECT_EQ(script->stall_ms, 1000u);
  EXPECT_EQ(script->hole_len_ms, 20u);
  EXPECT_EQ(script->not_found, 2);
  // In turn: a missing value, a rate that is refused, holes without a length, an unknown word and
  // a negative time.
  for (const char* bad : {"tone=", "rate=12", "holes=5", "bogus", "delay=-1"})
    EXPECT_FALSE(sources::scripted::parse(bad)) << bad;
}

}  // namespace
