// Sleep prevention and power events in the real program, against python3-dbusmock's logind on
// a system bus of the test's own; the test plays the local web server (and so the recorder of
// the power reports) on 127.0.0.1:3415 in its own network namespace.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

#include "mock_bus.hpp"
#include "remote.hpp"
#include "support/program_run.hpp"

namespace {

using namespace test_support;
using namespace native_test;

constexpr const char* LOGIN1 = "org.freedesktop.login1";
constexpr const char* LOGIN1_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIN1_MANAGER = "org.freedesktop.login1.Manager";

// Plays logind's PrepareForSleep signal: true stands for the moment before the machine sleeps,
// false for the moment after it wakes. Returns whether the mock accepted the call, not whether the
// program has handled the signal, so callers wait for the effect.
bool prepare_for_sleep(const std::string& bus, bool start) {
  // EmitSignal takes its arguments as an array of variants, so the one boolean is boxed before it
  // goes in. The new values are floating, and the array and then the call take them over; nothing
  // is left to unref here.
  GVariant* args[] = {g_variant_new_variant(g_variant_new_boolean(start))};
  return emit_mock_signal(bus, LOGIN1, LOGIN1_PATH, LOGIN1_MANAGER, "PrepareForSleep", "b",
                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, args, 1));
}

// Brings up a mock logind, then the program pointed at it, and lets a test begin only when the
// page is ready. Each test gets its own bus, recorder and program, so inhibitor counts and log
// lines start from nothing.
class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(remote_.bound()) << "port 3415 is taken";
    // Returns once the name is owned, so the program finds a logind when it starts its power
    // monitor.
    start_mock(bus_, "logind", LOGIN1, true);
    app_.emplace(RunOptions{.args = {std::string("--test-main-url=") + REMOTE_URL},
                            .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}},
                            .own_group = true});
    ASSERT_TRUE(remote_.wait_ready()) << app_->out() << app_->err();
  }

  std::string bus() const { return bus_.address(); }

  // Members are destroyed in reverse order: the program goes first, while its bus and web server
  // still exist.
  PrivateSessionBus bus_{{}};
  RemoteServer remote_;
  // Optional because the program may start only after the mock is up, which happens in SetUp and
  // not at construction.
  std::optional<ProgramRun> app_;
};

TEST_F(PowerTest, PreventSleepHoldsOneIdleInhibitorAndTheExitReleasesIt) {
  ASSERT_TRUE(app_->wait_for_out("🔋 Power monitor started (logind sleep notifications)")) << app_->out();
  EXPECT_EQ(count_inhibitors(bus(), "idle", "block"), 0u);

  // Asking twice must not stack inhibitors: both calls answer true and log a line, but logind
  // lists a single one.
  for (int i = 0; i < 2; ++i) {
    auto enabled = remote_.call("set_prevent_sleep", {{"enabled", true}, {"statusLabel", "Running 2 tasks"}});
    ASSERT_TRUE(enabled);
    EXPECT_EQ(*enabled, json({{"resolved", true}}));
  }
  EXPECT_EQ(count_inhibitors(bus(), "idle", "block"), 1u);
  EXPECT_EQ(lines_with(app_->out(), "🔋 Prevent-sleep assertion active").size(), 2u);
  EXPECT_EQ(*remote_.call("get_power_status", json::object()),
            json({{"resolved", {{"preventSleepActive", true}}}}));

  // The resolved value is the state after the call, so false here means released, not failed.
  EXPECT_EQ(*remote_.call("set_prevent_sleep", {{"enabled", false}}), json({{"resolved", false}}));
  // Polled, as logind's list may drop the entry a little after the program has answered.
  EXPECT_TRUE(test_support::wait_until([&] { return count_inhibitors(bus(), "idle", "block") == 0; }));
  EXPECT_EQ(*remote_.call("get_power_status", json::object()),
            json({{"resolved", {{"preventSleepActive", false}}}}));
  // Releasing what is not held still answers and says so.
  EXPECT_EQ(*remote_.call("set_prevent_sleep", {{"enabled", false}}), json({{"resolved", false}}));
  // Two lines: one for the real release, one for the call that found nothing held.
  EXPECT_EQ(lines_with(app_->out(), "🔋 Prevent-sleep assertion released").size(), 2u);

  // The exit clean-up gives the inhibitor back. Nothing may listen on the server's port then:
  // the program frees it.
  ASSERT_EQ(*remote_.call("set_prevent_sleep", {{"enabled", true}}), json({{"resolved", true}}));
  ASSERT_EQ(count_inhibitors(bus(), "idle", "block"), 1u);
  remote_.stop();
  ::kill(app_->pid(), SIGTERM);
  ASSERT_TRUE(app_->wait_exit(30s)) << app_->out();
  // Searched as one string, so the two lines must come in this order with nothing between them.
  EXPECT_TRUE(app_->out().find(
                  "📴 Releasing power management resources...\n🔋 Prevent-sleep assertion released on exit") !=
              std::string::npos)
      << app_->out();
  EXPECT_TRUE(test_support::wait_until([&] { return count_inhibitors(bus(), "idle", "block") == 0; }));
}

TEST_F(PowerTest, SleepAndWakeAreReportedAndTheDelayInhibitorIsReleasedOnlyAfterTheReport) {
  ASSERT_TRUE(app_->wait_for_out("🔋 Power monitor started (logind sleep notifications)")) << app_->out();
  // The delay inhibitor must be held before the signal goes out, or the count taken during the
  // first report would mean nothing.
  ASSERT_TRUE(test_support::wait_until([&] { return count_inhibitors(bus(), "sleep", "delay") == 1; }));

  // What logind had while each report was being made.
  std::mutex mutex;
  std::vector<std::size_t> delay_inhibitors_during_report;
  // Set before the signal, so that the first entry belongs to the will-sleep report.
  remote_.on_power_report([&](const json&) {
    std::lock_guard lock(mutex);
    delay_inhibitors_during_report.push_back(count_inhibitors(bus(), "sleep", "delay"));
  });

  ASSERT_TRUE(prepare_for_sleep(bus(), true));
  auto reports = remote_.wait_power_reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body["event"], "will-sleep");
  EXPECT_TRUE(reports[0].body["sleepStartMs"].is_null());
  EXPECT_TRUE(reports[0].body["timestampMs"].is_number_unsigned());
  // The raw text is checked as well as the parsed body, since only the text shows the order of the
  // keys.
  EXPECT_TRUE(reports[0].text.starts_with(R"({"event":"will-sleep","timestampMs":)")) << reports[0].text;
  EXPECT_TRUE(reports[0].text.ends_with(R"(,"sleepStartMs":null})")) << reports[0].text;
  EXPECT_TRUE(test_support::wait_until([&] { return count_inhibitors(bus(), "sleep", "delay") == 0; }));

  ASSERT_TRUE(prepare_for_sleep(bus(), false));
  // The count includes the earlier report, so waiting for 2 means one new report, found at index
  // 1.
  reports = remote_.wait_power_reports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].body["event"], "did-wake");
  EXPECT_TRUE(reports[1].body["sleepStartMs"].is_null());
  // After the wake the inhibitor is taken again, ready to delay the next sleep.
  EXPECT_TRUE(test_support::wait_until([&] { return count_inhibitors(bus(), "sleep", "delay") == 1; }));
  {
    std::lock_guard lock(mutex);
    // While the will-sleep report was made, the machine was still held awake.
    ASSERT_GE(delay_inhibitors_during_report.size(), 1u);
    EXPECT_EQ(delay_inhibitors_during_report[0], 1u);
  }
  EXPECT_TRUE(app_->wait_for_out("✅ Power event 'did-wake' reported to Node"));
}

TEST_F(PowerTest, ASlowRecorderCostsTheBoundAndTheMachineStillSleeps) {
  ASSERT_TRUE(app_->wait_for_out("🔋 Power monitor started (logind sleep notifications)")) << app_->out();
  ASSERT_TRUE(test_support::wait_until([&] { return count_inhibitors(bus(), "sleep", "delay") == 1; }));
  remote_.set_power_delay(10s);
  ASSERT_TRUE(prepare_for_sleep(bus(), true));
  // The report counts as received although its answer is held back for 10 s.
  ASSERT_EQ(remote_.wait_power_reports(1).size(), 1u);
  // Released while the recorder still holds its answer back.
  EXPECT_TRUE(app_->wait_for_out("⚠️ Failed to report power event 'will-sleep': ")) << app_->out();
  // Read once, without polling: by the time the failure is logged the inhibitor must already be
  // gone.
  EXPECT_EQ(count_inhibitors(bus(), "sleep", "delay"), 0u);
}

}  // namespace
