// Crash safety of a recording: the helper records a scripted ramp and is killed (SIGKILL) at
// random moments. Every archive must then inspect without unfinished fragments, export,
// validate, and hold the ramp unbroken across every fragment seam up to the kill.
//
// TOVRANE_KILL_LOOP_COUNT sets the number of kills (default 24); the benchmark runs 100.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "helper_process.hpp"
#include "support/wait_until.hpp"

namespace capture_test {
namespace {

std::string fmt_index(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "system-part-%08zu.wav", i);
  return name;
}

struct Outcome {
  std::string failure;  // empty when the archive passed every check
  std::uint64_t frames = 0;
};

// The ramp of the system track: every sample one above the one before (mod 2^16).
std::string check_ramp(const fs::path& archive, std::uint64_t& frames) {
  std::vector<fs::path> fragments;
  for (const auto& entry : fs::directory_iterator(archive)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("system-part-") && name.ends_with(".wav")) fragments.push_back(entry.path());
  }
  std::sort(fragments.begin(), fragments.end());
  std::optional<std::uint16_t> previous;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const auto expected_name = fmt_index(i);
    if (fragments[i].filename().string() != expected_name)
      return "fragment gap before " + fragments[i].string();
    const Wav wav = read_wav(fragments[i]);
    for (std::size_t s = 0; s < wav.samples.size(); ++s) {
      const auto value = static_cast<std::uint16_t>(wav.samples[s]);
      if (previous && value != static_cast<std::uint16_t>(*previous + 1))
        return "ramp broken in " + fragments[i].filename().string() + " at sample " + std::to_string(s);
      previous = value;
    }
    frames += wav.samples.size();
  }
  return {};
}

// Whether samples of the system track have reached a fragment file of `archive`.
bool ramp_on_disk(const fs::path& archive) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(archive, error)) {
    if (!entry.path().filename().string().starts_with("system-part-")) continue;
    const auto size = entry.file_size(error);  // a fragment being sealed may be gone meanwhile
    if (!error && size > 44) return true;
  }
  return false;
}

// Records and kills the helper `kill_after` after its start, or, with `after_audio`, after its
// first samples have reached the disk.
Outcome record_and_kill(const fs::path& root, std::chrono::milliseconds kill_after, bool after_audio) {
  Outcome outcome;
  const fs::path archive = root / "rec";
  {
    Child helper({helper_path().string(), "--record", archive.string(), "--system"},
                 {{"TOVRANE_TEST_MIC_SOURCE", "silence"}, {"TOVRANE_TEST_SYSTEM_SOURCE", "ramp"}});
    if (after_audio && !test_support::wait_until([&] { return ramp_on_disk(archive); }))
      return {"no samples reached the disk within 60 s"};
    std::this_thread::sleep_for(kill_after);
    helper.kill(SIGKILL);
    helper.wait(60s);
  }
  if (!fs::exists(archive)) return outcome;  // killed before the archive existed
  auto inspected = run({helper_path().string(), "--inspect", archive.string()});
  if (inspected.status != 0) return {"inspect failed: " + inspected.err};
  auto summary = nlohmann::json::parse(inspected.out);
  if (summary.at("unsealedFragments") != 0) return {"unsealed fragments after recovery: " + inspected.out};
  const fs::path exported = root / "export.wav";
  auto exported_run = run({helper_path().string(), "--export", archive.string(), exported.string()});
  // Killed before the first sealed audio: nothing to export, and the export says so.
  if (summary.at("frames") == 0) {
    if (exported_run.status != 1 || fs::exists(exported))
      return {"empty archive exported: " + exported_run.out};
    return outcome;
  }
  if (exported_run.status != 0) return {"export failed: " + exported_run.err};
  auto validated = run({helper_path().string(), "--validate-wav", exported.string()});
  if (validated.status != 0) return {"validation failed: " + validated.err};
  if (auto broken = check_ramp(archive, outcome.frames); !broken.empty()) return {broken};
  return outcome;
}

TEST(CaptureKillLoop, EveryKilledRecordingRecoversWithAnUnbrokenRamp) {
  int kills = 24;
  if (const char* count = std::getenv("TOVRANE_KILL_LOOP_COUNT")) kills = std::max(1, std::atoi(count));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(300, 4500);
  std::vector<std::chrono::milliseconds> moments;
  for (int i = 0; i < kills; ++i) moments.emplace_back(moment(random));

  // A few recordings at a time keep the loop short.
  constexpr int PARALLEL = 4;
  std::vector<Outcome> outcomes(moments.size());
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (std::size_t i = 0; i < moments.size(); ++i) dirs.push_back(std::make_unique<TempDir>());
  for (std::size_t start = 0; start < moments.size(); start += PARALLEL) {
    std::vector<std::thread> workers;
    for (std::size_t i = start; i < std::min(moments.size(), start + PARALLEL); ++i)
      workers.emplace_back(
          [&, i] { outcomes[i] = record_and_kill(dirs[i]->path(), moments[i], i % 2 == 0); });
    for (auto& worker : workers) worker.join();
  }
  int with_audio = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i].failure.empty())
        << "seed " << seed << ", kill after " << moments[i].count() << " ms: " << outcomes[i].failure;
    if (outcomes[i].frames > 0) ++with_audio;
  }
  // Half the kills count their moment from the first samples on disk, so that they land while
  // audio flows however long a busy machine takes to start the helper, several of them past a
  // fragment seam; the others count from the start, and some of those land before any audio.
  EXPECT_GE(with_audio, kills / 2) << "seed " << seed;
}

}  // namespace
}  // namespace capture_test
