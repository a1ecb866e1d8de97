/*
 * Checks the startup timeline and the startup log, both of which keep process-wide state that
 * outlives a single test. The timeline test fills the stage list to its cap, compares the printed
 * lines with the stored snapshot, and finally poisons the list's lock. It relies on no stage
 * beyond process_launch having been recorded earlier in the process. The log tests call install()
 * on scratch folders and look at file sizes, names and the slot it sets.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "capture.hpp"
#include "core/startup_log.hpp"
#include "core/startup_metrics.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using unit::capture;
using unit::lines_of;

TEST(StartupTimeline, IdFormatLineFormatAndCapOf96) {
  auto& timeline = startup_metrics::TIMELINE.get();
  EXPECT_EQ(timeline.startup_id,
            "st_" + std::to_string(timeline.launch_at_ms) + "-" + std::to_string(::getpid()));
  EXPECT_TRUE(std::regex_match(timeline.startup_id, std::regex("st_[1-9][0-9]*-[1-9][0-9]*")));

  auto out = capture([] {
    // Offers more stages than fit. Entry 0 is process_launch, so phase_0 to phase_94 take entries
    // 1 to 95, and phase_95 to phase_99 are neither stored nor printed.
    for (int i = 0; i < 100; ++i) startup_metrics::record_stage("phase_" + std::to_string(i), "completed");
  });
  auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 95u) << "process_launch plus 95 recorded stages fill the 96";
  // The pattern fixes the key order, which is alphabetical at both levels. Its two groups capture
  // the launch time and the id, compared with the timeline below.
  std::regex line_re(
      R"re(\[StartupNative\] \{"event":"startup_native_phase","launch_at_ms":(\d+),)re"
      R"re("stage":\{"elapsedMs":\d+,"outcome":"completed","phase":"phase_0"\},"startup_id":"(st_\d+-\d+)"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line_re)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(timeline.launch_at_ms));
  EXPECT_EQ(m[2].str(), timeline.startup_id);
  EXPECT_NE(lines[94].find("\"phase\":\"phase_94\""), std::string::npos);

  auto snapshot = startup_metrics::read_timeline();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->stages.size(), startup_metrics::MAX_STAGES);
  EXPECT_EQ(snapshot->stages[0].dump(), R"({"elapsedMs":0,"outcome":"started","phase":"process_launch"})");
  EXPECT_EQ(snapshot->stages[95]["phase"], "phase_94");
  EXPECT_EQ(snapshot->startup_id, timeline.startup_id);

  // A stage list poisoned by a failing holder keeps its content; readers are refused, new
  // stages are still printed (not stored).
  try {
    // Only the guard is kept from the lock result, and unwinding destroys it. Nothing here clears
    // the mark afterwards, so this part has to come after the snapshot checks.
    auto guard = timeline.stages.lock().guard;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The list is already full, yet this stage is printed, unlike phase_95 above: with the lock
  // poisoned, the cap does not hold back the line.
  auto poisoned = capture([] { startup_metrics::record_stage("late", "completed"); });
  EXPECT_NE(poisoned.out.find("\"phase\":\"late\""), std::string::npos);
  auto refused = startup_metrics::read_timeline();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Startup timeline unavailable");
}

// The inner block closes the new, empty file before it is resized, and resize_file needs the file
// to exist.
void write_file_of_size(const fs::path& path, std::uintmax_t size) {
  { std::ofstream(path) << ""; }
  fs::resize_file(path, size);
}

TEST(StartupLog, RotatesOnlyAboveFiveMebibytes) {
  test_support::TempDir scratch;
  fs::path data = scratch.path() / "data";
  fs::path log = data / "logs" / "startup.log";
  fs::path rotated = data / "logs" / "startup.log.1";

  EXPECT_EQ(startup_log::install(data), log);
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  EXPECT_FALSE(fs::exists(log)) << "the log itself is only named";

  // Exactly 5 * 1024 * 1024 bytes, the largest size that stays in place. One byte more, below,
  // moves the log.
  write_file_of_size(log, 5'242'880);
  startup_log::install(data);
  EXPECT_EQ(fs::file_size(log), 5'242'880u);
  EXPECT_FALSE(fs::exists(rotated));

  write_file_of_size(rotated, 3);  // an older rotation is replaced
  write_file_of_size(log, 5'242'881);
  startup_log::install(data);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(rotated), 5'242'881u);
}

TEST(StartupLog, ChildrenAlwaysInheritOurStdout) {
  test_support::TempDir scratch;
  startup_log::install(scratch.path());
  auto slot = startup_log::ACTIVE_LOG.get();
  ASSERT_TRUE(slot);
  // Two layers are tested: the slot has been set by install(), but the value in it is empty, so no
  // log file is active.
  EXPECT_FALSE(*slot);
  EXPECT_TRUE(startup_log::child_stdout().inherit());
  EXPECT_FALSE(startup_log::ACTIVE_LOG.set_once(scratch.path() / "x")) << "set once";
}

}  // namespace
