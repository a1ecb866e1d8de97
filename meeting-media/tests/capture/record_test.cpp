// Recording on the test session's PulseAudio: tones played into the null sinks reach the
// archive, which seals fragments of at most two seconds and exports about five seconds.
#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>

#include "helper_process.hpp"

namespace capture_test {
namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CaptureRecord, SystemRecordingKeepsBothTonesAndStopsOnRequest) {
  ASSERT_EQ(run({"/usr/bin/pactl", "info"}).status, 0)
      << "PulseAudio is not running: use scripts/test-session.sh";
  TempDir dir;
  const fs::path archive = dir.path() / "recording";
  TonePlayer speakers("tovrane_speakers", 440);
  TonePlayer microphone("tovrane_mic", 1000);

  Child helper({helper_path().string(), "--record", archive.string(), "--system"});
  std::vector<nlohmann::json> seen;
  auto first = await_reply(helper, 0, 60s, &seen);
  ASSERT_TRUE(first) << helper.stderr_text();
  EXPECT_EQ(first->at("phase"), "recording");

  // Polled until five seconds of audio are on the timeline, however long that takes.
  std::uint64_t id = 1;
  const auto captured = [&] {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->contains("captured_frames")) return it->at("captured_frames").get<std::uint64_t>();
    return std::uint64_t{0};
  };
  while (captured() < 5 * 48000u) {
    ASSERT_LT(id, 2000u) << "the recording stopped growing: " << helper.stderr_text();
    ASSERT_TRUE(helper.send(request(id, "poll")));
    ASSERT_TRUE(await_reply(helper, id++, 60s, &seen)) << helper.stderr_text();
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(helper.send(request(9999, "stop")));
  auto last = await_reply(helper, 9999, 60s, &seen);
  ASSERT_TRUE(last) << helper.stderr_text();
  EXPECT_EQ(last->at("phase"), "stopped");
  EXPECT_EQ(last->at("reason"), "requested");
  EXPECT_EQ(helper.wait(60s), 0) << helper.stderr_text();
  EXPECT_GT(last->at("levels")[0].get<double>(), 0.0);
  EXPECT_GT(last->at("levels")[1].get<double>(), 0.0);

  // Sealed fragments of at most two seconds, both tracks placed on the timeline.
  int fragments[2] = {0, 0};
  for (const auto& entry : fs::directory_iterator(archive)) {
    const auto name = entry.path().filename().string();
    EXPECT_EQ(name.find(".open"), std::string::npos) << name;
    if (entry.path().extension() != ".wav") continue;
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
    const Wav wav = read_wav(entry.path());
    EXPECT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_LE(wav.samples.size(), 96000u) << name;
    ++fragments[name.starts_with("system-") ? 1 : 0];
  }
  // About 5 s of audio in fragments of at most 2 s, so each track was cut at least once; on a
  // loaded machine either source may start a second or so late, so neither count asks for three.
  EXPECT_GE(fragments[0], 2);
  EXPECT_GE(fragments[1], 2);
  auto tracks = nlohmann::json::parse(slurp(archive / "tracks.json"));
  ASSERT_EQ(tracks.at("offsets").size(), 2u);
  EXPECT_TRUE(tracks["offsets"][0].is_number_unsigned());
  EXPECT_TRUE(tracks["offsets"][1].is_number_unsigned());
  auto terminal = nlohmann::json::parse(slurp(archive / "terminal.json"));
  EXPECT_EQ(terminal.at("phase"), "stopped");
  EXPECT_EQ(terminal.at("reason"), "requested");
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path exported = dir.path() / "export.wav";
  auto result = run({helper_path().string(), "--export", archive.string(), exported.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const Wav wav = read_wav(exported);
  EXPECT_EQ(wav.rate, 48000);
  EXPECT_EQ(wav.channels, 1);
  const double seconds = static_cast<double>(wav.samples.size()) / 48000.0;
  // The export is the recording's timeline: at least the five seconds waited for, and no more
  // than the helper captured in all.
  EXPECT_GT(seconds, 4.6) << last->dump();
  EXPECT_LE(seconds, last->at("captured_frames").get<double>() / 48000.0 + 0.1) << last->dump();
  // Both played tones are there; a frequency nobody played is not.
  EXPECT_GT(tone_share(wav.samples, 48000, 440), 0.05) << last->dump();
  EXPECT_GT(tone_share(wav.samples, 48000, 1000), 0.05) << last->dump();
  EXPECT_LT(tone_share(wav.samples, 48000, 700), 0.01);
}

}  // namespace
}  // namespace capture_test
