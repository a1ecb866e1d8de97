// The archive read as a whole, on hand-made archives: summary, export, capture evidence,
// discard, comparison and WAV validation.
#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/evidence.hpp"
#include "archive/files.hpp"
#include "archive/wav.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using archive::Archive;
using fixture::make_archive;
using fixture::ramp;
using fixture::TempDir;

// The specified mix, frame by frame, as a reference.
std::vector<std::int16_t> reference_mix(
    const std::vector<std::pair<std::uint64_t, std::vector<std::int16_t>>>& tracks) {
  // The timeline ends with the track that ends last, its offset included. A track's late start
  // does not shorten it.
  std::uint64_t frames = 0;
  for (const auto& [offset, s] : tracks) frames = std::max<std::uint64_t>(frames, offset + s.size());
  std::vector<std::int16_t> out(frames);
  for (std::uint64_t z = 0; z < frames; ++z) {
    // The sum is kept in an int because two 16-bit samples can exceed the 16-bit range. Clamping
    // happens once, after all tracks are added.
    int sum = 0;
    for (const auto& [offset, s] : tracks)
      if (z >= offset && z - offset < s.size()) sum += s[z - offset];
    out[z] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
  }
  return out;
}

// Splits samples into fragments of the given lengths.
void write_track(const fs::path& root, const std::string& prefix, const std::vector<std::int16_t>& s,
                 const std::vector<std::size_t>& lengths) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::vector<std::int16_t> part(s.begin() + static_cast<long>(pos),
                                   s.begin() + static_cast<long>(pos + lengths[i]));
    // Every second fragment gets an extra chunk besides its audio, so a reader that took
    // everything after the header as samples would add noise at the joins.
    fixture::write(root / fmt::format("{}part-{:08d}.wav", prefix, i), fixture::finished(part, i % 2 == 1));
    pos += lengths[i];
  }
  // The given lengths must use up the samples exactly, otherwise a test would compare against
  // audio it never wrote.
  ASSERT_EQ(pos, s.size());
}

TEST(Archive, ExportMatchesReferenceMixSampleForSample) {
  TempDir tmp;
  // The folder and destination names hold spaces, percent signs and non-ASCII letters, which must
  // pass through as plain text.
  const fs::path root =
      make_archive(tmp.path(), "rec ördning 100%d", R"({"offsets":[0,4800],"relative_drift_ppm":12.5})");
  auto mic = fixture::noise(96000 + 1234, 1, 30000);
  auto sys = fixture::noise(96000 + 70000, 2, 30000);
  // The system track starts at frame 4800, so its sample 200 meets microphone sample 5000: 30000 +
  // 10000 = 40000, which is clipped to 32767. Sample 1200 meets 6000 in the same way, and -40000
  // becomes -32768.
  mic[10] = 30000;  // alone: no clipping before the system track starts
  mic[5000] = 30000;
  sys[200] = 10000;  // frame 5000 → 32767
  mic[6000] = -30000;
  sys[1200] = -10000;  // frame 6000 → -32768
  write_track(root, "microphone-", mic, {96000, 1234});
  write_track(root, "system-", sys, {96000, 50000, 20000});
  // With this file present the recording counts as complete. The archives without it are reported
  // as partial.
  fixture::write(root / "terminal.json", "{}");

  auto owned = Archive::recover(root);
  ASSERT_TRUE(owned.has_value()) << owned.error().full();
  const fs::path dest = tmp.path() / "Export ü %s 100%.wav";
  auto receipt = owned->export_to(dest);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().full();
  // The system track decides the length: 4800 + 166 000 = 170 800 frames, while the microphone
  // ends at 97 234.
  EXPECT_EQ(receipt->frames, 4800u + sys.size());
  EXPECT_FALSE(receipt->partial);
  EXPECT_EQ(receipt->unsealed_fragments, 0u);

  const std::string bytes = fixture::read(dest);
  const std::uint32_t data = static_cast<std::uint32_t>(2 * receipt->frames);
  EXPECT_EQ(bytes.substr(0, 44), fixture::header(36 + data, data));
  auto got = fixture::samples_of_wav(bytes);
  auto want = reference_mix({{0, mic}, {4800, sys}});
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[10], 30000);
  EXPECT_EQ(got[5000], 32767);
  EXPECT_EQ(got[6000], -32768);
  EXPECT_EQ(fixture::mode_of(dest), 0600u);
  EXPECT_TRUE(archive::validate_wav(dest));

  // Evidence for two tracks with a small finite drift.
  const std::string ev = fixture::read(root / "capture-evidence.bin");
  // A window is 4800 frames and a started one counts in full: 170 800 frames give 36 windows, the
  // last with 2800 frames. With two bytes per window after the 52-byte header, the evidence is 124
  // bytes long.
  const std::uint64_t windows = (receipt->frames + 4799) / 4800;
  ASSERT_EQ(ev.size(), 52 + 2 * windows);
  EXPECT_EQ(ev.substr(0, 4), "MSE2");
  // Each window stores the microphone's level and then the system's, so offset 53 is the system in
  // window 0. Its audio begins exactly with window 1, whose system level is at offset 55.
  EXPECT_EQ(static_cast<std::int8_t>(ev[52 + 1]), -128);  // no system audio in window 0
  EXPECT_NE(static_cast<std::int8_t>(ev[52 + 3]), -128);
  // Every window's level from each track's own samples in it (the microphone's last window
  // holds only part of one), or none.
  const std::pair<std::uint64_t, const std::vector<std::int16_t>*> tracks[] = {{0, &mic}, {4800, &sys}};
  for (std::uint64_t w = 0; w < windows; ++w) {
    for (std::size_t t = 0; t < 2; ++t) {
      const auto& [offset, s] = tracks[t];
      std::uint64_t sum = 0, count = 0;
      for (std::uint64_t z = w * 4800; z < std::min<std::uint64_t>((w + 1) * 4800, receipt->frames); ++z) {
        if (z < offset || z - offset >= s->size()) continue;
        const std::int64_t v = (*s)[z - offset];
        sum += static_cast<std::uint64_t>(v * v);
        // The mean is taken over the samples a track really has. In window 20, which starts at
        // frame 96 000, the microphone has only 1234 of them.
        ++count;
      }
      // A window without samples is marked -128 and never reaches the level calculation, which
      // needs a count above zero. It stays distinct from digital silence, whose level is -127.
      const int want_level = count == 0 ? -128 : archive::LoudnessEvidence::level(sum, count);
      ASSERT_EQ(static_cast<std::int8_t>(ev[52 + 2 * w + t]), want_level) << "window " << w << " track " << t;
    }
  }

  // Exporting again to the same file succeeds; to a different file fails and keeps it.
  auto twice = owned->export_to(dest);
  ASSERT_TRUE(twice.has_value()) << twice.error().full();
  EXPECT_EQ(twice->frames, receipt->frames);
  const fs::path other = tmp.path() / "other.wav";
  fixture::write(other, "not audio");
  auto refused = owned->export_to(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Export destination contains different audio");
  EXPECT_EQ(fixture::read(other), "not audio");
  for (const auto& name : fixture::names(root)) EXPECT_NE(name.rfind(".tmp", 0), 0u) << name;
}

TEST(Archive, ExportLimitsFailBeforeWriting) {
  TempDir tmp;
  struct Case {
    const char* offsets;
    const char* message;
  };
  // The single frame lies at the offset, so the length is offset + 1. An offset of 2147481597
  // lands exactly on the limit and the next one passes it. The third row holds the largest 64-bit
  // value, where adding the frame would wrap round to 0. The last has audio but no start time.
  const Case cases[] = {
      {R"({"offsets":[2147481598]})", "Recording exceeds classic WAV export capacity"},
      {R"({"offsets":[2147481597]})", nullptr},
      {R"({"offsets":[18446744073709551615]})", "Archive duration overflow"},
      {R"({"offsets":[null]})", "Missing track start offset"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsets);
    // An archive whose one microphone fragment holds a single frame.
    fs::path root = make_archive(tmp.path(), "x" + std::to_string(n++), c.offsets);
    fixture::write(root / "microphone-part-00000000.wav", fixture::finished({1}));
    auto owned = Archive::recover(root);
    ASSERT_TRUE(owned.has_value());
    // The row at the limit is checked through its summary alone, as exporting it would write a
    // file of about 4 GB.
    if (!c.message) {
      auto summary = owned->summary();
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(summary->frames, archive::MAX_EXPORT_FRAMES);
      continue;
    }
    auto r = owned->export_to(tmp.path() / "out.wav");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(tmp.path() / "out.wav"));
    // A refused export must leave neither a destination nor a temporary file in the archive.
    EXPECT_EQ(fixture::names(root),
              (std::vector<std::string>{"microphone-part-00000000.wav", "owner.lock", "tracks.json"}));
  }
}

TEST(Archive, SummaryRules) {
  TempDir tmp;
  // A track without fragments and with a null offset is ignored.
  fs::path two = make_archive(tmp.path(), "n", R"({"offsets":[5,null],"relative_drift_ppm":3})");
  write_track(two, "microphone-", ramp(10), {10});
  auto owned_two = Archive::recover(two);
  ASSERT_TRUE(owned_two.has_value());
  auto s2 = owned_two->summary();
  ASSERT_TRUE(s2.has_value()) << s2.error().full();
  // The track starts at frame 5 and holds 10 frames, so the timeline is 15 long. The gap at the
  // start counts.
  EXPECT_EQ(s2->frames, 15u);
  // The fragment is added while the archive is owned, and the next summary must notice it. The
  // null offset that was ignored before is now an error, because there is audio with no known
  // place.
  write_track(two, "system-", ramp(10), {10});
  auto missing = owned_two->summary();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Missing track start offset");

  // Microphone-only archive.
  fs::path root = make_archive(tmp.path(), "s", R"({"offsets":[48000],"relative_drift_ppm":3})");
  write_track(root, "microphone-", ramp(48000), {48000});
  fixture::write(root / "capture-evidence.bin", "stale");
  auto owned = Archive::recover(root);
  ASSERT_TRUE(owned.has_value());
  auto s = owned->summary();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->frames, 96000u);
  EXPECT_TRUE(s->partial);
  auto r = owned->export_to(tmp.path() / "mic.wav");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  auto got = fixture::samples_of_wav(fixture::read(tmp.path() / "mic.wav"));
  // The export begins with 48 000 frames of silence, one second, before the microphone's first
  // sample.
  EXPECT_EQ(got, reference_mix({{48000, ramp(48000)}}));
  EXPECT_FALSE(fs::exists(root / "capture-evidence.bin"));  // one track: stale evidence goes

  // Opening an archive without audio succeeds. Only the export has nothing to work with and fails.
  fs::path empty = make_archive(tmp.path(), "e", R"({"offsets":[null,null]})");
  auto owned_empty = Archive::recover(empty);
  ASSERT_TRUE(owned_empty.has_value());
  auto none = owned_empty->export_to(tmp.path() / "none.wav");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "No sealed recording audio is available");
}

// Sums are taken eight samples at a time where the processor allows, two squares per 32-bit
// lane: two samples of -32768 side by side fill a lane past the signed limit. Lengths around
// the group size, and every sample at each extreme, match a sample-by-sample sum.
TEST(Archive, SumOfSquaresIsExactAtTheExtremes) {
  for (const std::int16_t sample : {std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{-1}}) {
    // The lengths cover no samples, one short of a group, exactly one group, one left over, and a
    // full evidence window.
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{4800}}) {
      const std::vector<std::int16_t> samples(n, sample);
      // The square of -32768 is 2^30, so 4800 of them add up to about 5.15 million million. The
      // total therefore needs 64 bits.
      const std::uint64_t expected = n * static_cast<std::uint64_t>(std::int64_t{sample} * sample);
      EXPECT_EQ(archive::sum_of_squares(samples.data(), n), expected) << sample << " x " << n;
    }
  }
}

TEST(Archive, EvidenceLevelsAndDriftLimit) {
  using archive::LoudnessEvidence;
  // Levels are decibels relative to full scale, rounded down: 32767 lies just below 0 and gives
  // -1, and a sample of 1 lies at -90.3 and gives -91. Silence has no logarithm and is set to
  // -127.
  const std::pair<std::int16_t, int> cases[] = {{-32768, 0}, {32767, -1}, {-32767, -1}, {1, -91}, {0, -127}};
  for (auto [sample, level] : cases) {
    std::uint64_t sq = static_cast<std::uint64_t>(static_cast<std::int64_t>(sample) * sample);
    EXPECT_EQ(LoudnessEvidence::level(sq * 4800, 4800), level) << sample;
  }

  // The clocks may drift apart by a quarter second at most: 250 000 ppm over exactly one
  // second gives evidence, one frame more gives none. Both tracks hold one frame at the end
  // of the timeline.
  TempDir tmp;
  for (std::uint64_t frames : {48000u, 48001u}) {
    SCOPED_TRACE(frames);
    // Both tracks start on the last frame, so a single sample each is enough to make the timeline
    // this long.
    const std::uint64_t last = frames - 1;
    fs::path root =
        make_archive(tmp.path(), "d" + std::to_string(frames),
                     fmt::format(R"({{"offsets":[{0},{0}],"relative_drift_ppm":-250000}})", last));
    fixture::write(root / "microphone-part-00000000.wav", fixture::finished({100}));
    fixture::write(root / "system-part-00000000.wav", fixture::finished({-100}));
    auto owned = Archive::recover(root);
    ASSERT_TRUE(owned.has_value());
    auto r = owned->export_to(root.parent_path() / (std::to_string(frames) + ".wav"));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    // The export succeeds in both runs. Too much drift only means that no evidence is written.
    EXPECT_EQ(fs::exists(root / "capture-evidence.bin"), frames == 48000);
    if (frames == 48000) {
      std::string ev = fixture::read(root / "capture-evidence.bin");
      const std::uint64_t windows = 10;
      ASSERT_EQ(ev.size(), 52 + 2 * windows);
      // Reads eight bytes as a little-endian number, starting from the highest byte.
      auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(ev[at + i]);
        return v;
      };
      // The header gives the total length, then the start and end of each track with the end
      // exclusive: 47999 and 48000 for both.
      EXPECT_EQ(u64(12), frames);
      EXPECT_EQ(u64(20), last);
      EXPECT_EQ(u64(28), last + 1);
      EXPECT_EQ(u64(36), last);
      EXPECT_EQ(u64(44), last + 1);
      // A sample of 100 is 20·log10(100/32768) = -50.3, rounded down to -51. The system's -100
      // gives the same, as the level is built from squares.
      EXPECT_EQ(static_cast<std::int8_t>(ev[52 + 2 * (windows - 1)]), -51);
      EXPECT_EQ(static_cast<std::int8_t>(ev[52 + 2 * (windows - 1) + 1]), -51);
      EXPECT_EQ(static_cast<std::int8_t>(ev[52]), -128);
    }
  }
}

TEST(Archive, DiscardLeavesOnlyTheLockAndTheMarker) {
  TempDir tmp;
  fs::path root = make_archive(tmp.path(), "d", R"({"offsets":[0]})");
  write_track(root, "microphone-", ramp(100), {100});
  fs::create_directory(root / "sub");
  fixture::write(root / "a-file", "x");
  auto first = Archive::discard(root);
  ASSERT_FALSE(first.has_value());  // the sub-folder stops it
  // The marker is in place although the discard failed, so it is written before the deletion can
  // stop. From then on the folder counts as discarded, and a second call can finish the work.
  EXPECT_TRUE(fs::exists(root / "discarded"));
  fs::remove(root / "sub");
  ASSERT_TRUE(Archive::discard(root));
  EXPECT_EQ(fixture::names(root), (std::vector<std::string>{"discarded", "owner.lock"}));
  EXPECT_EQ(fs::file_size(root / "discarded"), 0u);
  auto refused = Archive::recover(root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Recording was discarded");
  // Discarding once more succeeds, so a caller that is unsure of the outcome can simply repeat the
  // call.
  ASSERT_TRUE(Archive::discard(root));

  fs::path odd = make_archive(tmp.path(), "odd", "");
  // A folder under the marker's name is not accepted as a marker.
  fs::create_directory(odd / "discarded");
  auto invalid = Archive::discard(odd);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "Invalid discard marker");
}

TEST(Archive, IdenticalComparesBytes) {
  TempDir tmp;
  fixture::write(tmp.path() / "a", std::string(200000, 'a'));
  fixture::write(tmp.path() / "b", std::string(200000, 'a'));
  std::string c(200000, 'a');
  // The sizes are equal and the difference lies far into the file, so comparing sizes or only the
  // beginning would miss it.
  c[150000] = 'c';
  fixture::write(tmp.path() / "c", c);
  fixture::write(tmp.path() / "d", "a");
  EXPECT_EQ(archive::io::identical(tmp.path() / "a", tmp.path() / "b"), true);
  EXPECT_EQ(archive::io::identical(tmp.path() / "a", tmp.path() / "c"), false);
  EXPECT_EQ(archive::io::identical(tmp.path() / "a", tmp.path() / "d"), false);
  // A file that cannot be read is an error, not a "different" answer.
  EXPECT_FALSE(archive::io::identical(tmp.path() / "a", tmp.path() / "missing").has_value());
}

TEST(Archive, ValidationWalksChunks) {
  TempDir tmp;
  const fs::path f = tmp.path() / "f.wav";
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: valid
  };
  // The RIFF size is 4 for "WAVE", 24 for the format chunk, 12 for "fact", 8 for the data header
  // and 4 for two samples. The audio starts at byte 56, so a reader that assumed 44 would go
  // wrong.
  std::string fact_first = "RIFF" + fixture::le32(4 + 24 + 12 + 8 + 4) + "WAVE" + "fmt " + fixture::le32(16) +
                           fixture::le16(1) + fixture::le16(1) + fixture::le32(48000) + fixture::le32(96000) +
                           fixture::le16(2) + fixture::le16(16) + "fact" + fixture::le32(4) +
                           fixture::le32(2) + "data" + fixture::le32(4) + fixture::pcm({1, 2});
  // A header that is finished but declares no audio is refused here, although recovery treats the
  // same bytes as a fragment to delete. The last row declares 40 data bytes and holds 20.
  const Case cases[] = {
      {fixture::finished(ramp(10)), nullptr},
      {fixture::finished(ramp(10), true), nullptr},
      {fact_first, nullptr},
      {"RIF", "failed to fill whole buffer"},
      {"JUNK" + std::string(60, '\0'), "Fragment is not a RIFF WAV"},
      {fixture::provisional(ramp(10)), "Fragment length is not finalized"},
      {fixture::header(36, 0), "Invalid archive fragment"},
      {fixture::header(36 + 20, 20, 44100) + fixture::pcm(ramp(10)), "Invalid archive fragment"},
      {fixture::header(36 + 20, 40) + fixture::pcm(ramp(10)),
       "WAV data chunk is shorter than its declared size"},
  };
  for (const auto& c : cases) {
    fixture::write(f, c.bytes);
    auto r = archive::validate_wav(f);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().full();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
