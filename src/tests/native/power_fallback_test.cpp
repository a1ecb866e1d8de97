// The power monitor where the system bus cannot be reached: the gap detector takes over, and a
// wall-clock gap of more than 90 s in a 30 s sleep is reported as a wake. The detector's clock
// is the test's; the test records the reports on 127.0.0.1:3415 in its own network namespace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../unit/capture.hpp"
#include "power/gap_detector.hpp"
#include "power/power.hpp"
#include "remote.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace native_test;
using power::WallTime;
using std::chrono::seconds;

TEST(GapDetector, OnlyAGapOfMoreThanNinetySecondsIsAWake) {
  const WallTime before{std::chrono::milliseconds(1'700'000'000'000)};
  struct Case {
    std::chrono::nanoseconds gap;
    bool wake;
  };
  for (const Case& c : std::initializer_list<Case>{{seconds(30), false},
                                                   {seconds(90), false},
                                                   {seconds(90) + std::chrono::nanoseconds(1), true},
                                                   {seconds(91), true},
                                                   {seconds(-600), false}}) {
    const auto wake =
        power::detect_wake(before, before + std::chrono::duration_cast<WallTime::duration>(c.gap));
    EXPECT_EQ(wake.has_value(), c.wake) << c.gap.count();
  }
  const auto wake = power::detect_wake(before, before + seconds(630));
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->gap_seconds, 630u);
  EXPECT_EQ(wake->wake_ms, 1'700'000'630'000u);
  EXPECT_EQ(wake->sleep_start_ms, 1'700'000'030'000u);
}

// The detector's clock: each sleep waits for the test to let one round go, then moves the
// clock on by the round's length.
class ScriptedClock {
 public:
  WallTime now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !rounds_.empty(); });
    now_ += rounds_.front();
    rounds_.erase(rounds_.begin());
  }
  void round(seconds length) {
    {
      std::lock_guard lock(mutex_);
      rounds_.push_back(length);
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  WallTime now_{std::chrono::milliseconds(1'800'000'000'000)};
  std::vector<seconds> rounds_;
};

TEST(PowerFallback, WithoutASystemBusTheGapDetectorReportsAWakeWithTheSleepStart) {
  RemoteServer recorder;
  ASSERT_TRUE(recorder.bound()) << "port 3415 is taken";
  test_support::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tovrane-test-system-bus");
  static ScriptedClock& clock = *new ScriptedClock;  // the detector thread outlives the test (and exit)
  power::testing::set_gap_clock([] { return clock.now(); }, [](seconds d) { clock.sleep(d); });

  const auto started = unit::capture([] { power::start_monitor(); });
  EXPECT_NE(started.out.find("🔋 Power monitor started (wall-clock gap detector)"), std::string::npos)
      << started.out;

  clock.round(seconds(30));   // an ordinary round: nothing reported
  clock.round(seconds(100));  // the machine slept in between
  auto reports = recorder.wait_power_reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text,
            R"({"event":"did-wake","timestampMs":1800000130000,"sleepStartMs":1800000060000})");
}

TEST(PowerFallback, WithoutLogindTheAssertionIsRefusedAndNothingChanges) {
  test_support::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tovrane-test-system-bus");
  const auto enabled = power::set_prevent_sleep(shell::AppHandle(), true, std::nullopt);
  ASSERT_FALSE(enabled);
  // Names what failed here (logind's call), the cause in place of a status.
  EXPECT_TRUE(enabled.error().starts_with(
      "org.freedesktop.login1.Manager.Inhibit failed with status Could not connect: "))
      << enabled.error();
  EXPECT_FALSE(power::prevent_sleep_active.load());
  EXPECT_EQ(power::get_power_status().dump(), R"({"preventSleepActive":false})");
}

}  // namespace
