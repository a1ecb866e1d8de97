// The session supervisor against the scripted stand-in helper: each
// scenario gives its failure kind and text, the failure record is left in the archive folder,
// and no helper outlives its session.
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting_media_host/session.hpp"
#include "support.hpp"
#include "support/wait_until.hpp"

namespace meeting_media_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_host_test::TempDir;

class MediaHostSession : public ::testing::Test {
 protected:
  // A start never missed and readers always drained on a busy machine, unless a test waits for
  // that; a helper that ignores the stop is killed soon (a clean stop takes milliseconds), and
  // the wait for its end is long.
  void SetUp() override { testing::set_deadlines(Deadlines{120000ms, 3000ms, 30000ms, 30000ms}); }
  void TearDown() override {
    testing::hold_startup_deadline(false);
    testing::set_deadlines(Deadlines{});
  }

  // `mark`: the file the helper creates once its standard-error lines are out (see the helper).
  Session spawn(const std::string& scenario, const char* delay_ms = nullptr, const fs::path& mark = {}) {
    auto prepared = media_host_test::fake_command(dir.path(), scenario);
    if (delay_ms) prepared.command.env->set("FAKE_MEDIA_DELAY_MS", delay_ms);
    if (!mark.empty()) prepared.command.env->set("FAKE_MEDIA_MARK", mark.string());
    prepared.command.args = {"--record", archive().string()};
    auto session = Session::spawn_command(std::move(prepared.command), archive());
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
  }
  fs::path archive() const { return dir.path() / "parts"; }

  // Spawns `scenario` with a start deadline that is held until the helper has created its mark
  // (its standard error is out, however long that takes on a busy machine), then falls at once.
  Session spawn_holding_start(const std::string& scenario) {
    testing::set_deadlines(Deadlines{300ms, 1000ms, 30000ms, 30000ms});
    testing::hold_startup_deadline(true);
    const fs::path mark = dir.path() / "stderr-out";
    auto session = spawn(scenario, nullptr, mark);
    EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(mark); })) << scenario;
    testing::hold_startup_deadline(false);
    return session;
  }

  // Stops the session and checks that its helper is gone.
  Snapshot finish(const Session& session) {
    auto stopped = session.stop();
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message);
    Snapshot s = session.snapshot();
    EXPECT_TRUE(s.exited);
    if (s.pid) {
      EXPECT_FALSE(media_host_test::process_running(static_cast<int>(*s.pid)));
    }
    return s;
  }

  // The failure record once its writer has finished.
  nlohmann::json failure_record(std::uint32_t pid) {
    const auto path = archive() / ("host-failure-" + std::to_string(pid) + ".json");
    std::string text;
    test_support::wait_until(
        [&] {
          text = media_host_test::read_file(path);
          return !text.empty() && text.back() == '}';
        },
        30s);
    return nlohmann::json::parse(text);
  }

  TempDir dir;
};

TEST_F(MediaHostSession, CleanRunWithPollsAndStop) {
  auto session = spawn("good");
  auto started = session.wait_started();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->started);
  std::vector<Packet> packets;
  for (int i = 0; i < 200 && packets.size() < 6; ++i) {
    auto [snap, got] = session.poll();
    EXPECT_FALSE(snap.failure);
    packets.insert(packets.end(), got.begin(), got.end());
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_GE(packets.size(), 6u);
  for (std::size_t i = 1; i < packets.size(); ++i)
    EXPECT_EQ(packets[i].pts_ns, packets[i - 1].pts_ns + packets[i - 1].pcm.size() / 2 * 62500);
  auto stopped = session.stop();
  ASSERT_TRUE(stopped);
  const Snapshot& s = stopped->first;
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(s.reason, "requested");
  EXPECT_EQ(s.levels[0], 0.25);
  EXPECT_EQ(s.levels[1], 0.5);
  ASSERT_TRUE(s.diagnostics);
  ASSERT_TRUE(s.diagnostics->terminal);
  EXPECT_EQ(s.diagnostics->terminal->reason, "requested");
  ASSERT_TRUE(s.diagnostics->tracks);
  EXPECT_FALSE(stopped->second.empty());  // the final line's packet
  auto again = session.stop();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second.empty());
  finish(session);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(archive() / ("host-failure-" + std::to_string(*s.pid) + ".json")));
}

// What the threads of this process have used so far: context switches (voluntary and not)
// and CPU time in clock ticks, summed over the threads alive at both looks.
struct Load {
  std::string name;
  long switches = 0;
  long cpu_ticks = 0;
};

std::map<std::string, Load> thread_loads() {
  std::map<std::string, Load> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    Load load;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        load.switches += std::stol(line.substr(line.find(':') + 1));
    }
    // utime and stime are the 12th and 13th fields after the parenthesised thread name.
    load.name = media_host_test::read_file(task.path() / "comm");
    if (!load.name.empty() && load.name.back() == '\n') load.name.pop_back();
    const std::string stat = media_host_test::read_file(task.path() / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 1; i <= 13 && fields >> field; ++i)
      if (i >= 12) load.cpu_ticks += std::stol(field);
    out[task.path().filename().string()] = load;
  }
  return out;
}

// Of the threads named `name` (the kernel keeps the first 15 bytes), or of all threads.
Load used_between(const std::map<std::string, Load>& before, const std::map<std::string, Load>& after,
                  std::string_view name = {}) {
  Load used;
  for (const auto& [tid, load] : after) {
    if (!name.empty() && load.name != name.substr(0, 15)) continue;
    if (auto it = before.find(tid); it != before.end()) {
      used.switches += load.switches - it->second.switches;
      used.cpu_ticks += load.cpu_ticks - it->second.cpu_ticks;
    }
  }
  return used;
}

// Whether, within a minute, the threads (named `name`, or all) come to a stretch of `window` in
// which they used fewer than `most` context switches and clock ticks together. Threads that sleep
// until something happens come to one as soon as the work before has been done, however busy the
// machine; a thread woken by a timer never does (a 20 ms timer gives dozens in a second).
bool comes_to_rest(std::chrono::milliseconds window, long most, std::string_view name = {}) {
  return test_support::wait_until(
      [&] {
        const auto before = thread_loads();
        std::this_thread::sleep_for(window);
        const Load used = used_between(before, thread_loads(), name);
        return used.switches + used.cpu_ticks < most;
      },
      60s);
}

// While a recording is idle (no page polls, nothing said by the helper) the supervisor's threads
// sleep until something happens: neither the owner nor the control writer wakes on a timer,
// which would cost the desktop program CPU for every minute recorded.
TEST_F(MediaHostSession, IdleRecordingDoesNotWakeTheSupervisor) {
  auto session = spawn("good");
  auto started = session.wait_started();
  ASSERT_TRUE(started) << started.error().message;
  // This thread's own sleeps and a few stray wake-ups.
  EXPECT_TRUE(comes_to_rest(500ms, 10));
  auto s = finish(session);
  EXPECT_FALSE(s.failure) << s.failure->message;
}

// Between a missed start deadline and the forced termination the owner sleeps until one of
// them is due (or the helper ends), rather than turning without pause.
TEST_F(MediaHostSession, OwnerSleepsWhileTheForcedTerminationIsAwaited) {
  // The forced termination never comes during the test: the test ends the helper itself.
  testing::set_deadlines(Deadlines{300ms, 600000ms, 30000ms, 30000ms});
  auto session = spawn("never_starts");
  ASSERT_FALSE(session.wait_started());
  // A sleeping owner neither runs nor is switched. A turning one is always runnable: it runs
  // (CPU ticks) or, on a busy machine, is preempted again and again (switches), about a hundred
  // of the two together in a second.
  EXPECT_TRUE(comes_to_rest(1000ms, 10, "meeting-media-owner"));
  const auto pid = session.snapshot().pid;
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  auto s = finish(session);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, "startup_timeout");
}

TEST_F(MediaHostSession, SpawnCommandRefusals) {
  auto prepared = media_host_test::fake_command(dir.path(), "good");
  EXPECT_EQ(Session::spawn_command(prepared.command, "relative/parts").error(),
            "Recording directory must be absolute and new");
  fs::create_directory(archive());
  EXPECT_EQ(Session::spawn_command(prepared.command, archive()).error(),
            "Recording directory must be absolute and new");
}

TEST_F(MediaHostSession, HelperThatCannotStart) {
  process::SpawnOptions command;
  command.program = (dir.path() / "missing-helper").string();
  auto session = Session::spawn_command(command, archive());
  ASSERT_TRUE(session);
  auto started = session->wait_started();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, "spawn_failed");
  EXPECT_EQ(started.error().message, "No such file or directory");
  Snapshot s = finish(*session);
  EXPECT_FALSE(s.diagnostics);
  EXPECT_FALSE(s.pid);
  EXPECT_FALSE(fs::exists(archive()));
}

struct ExitCase {
  const char* scenario;
  int polls;  // the page polls the scenario needs to reach its failure (more would race the exit)
  const char* kind;
  const char* message_start;  // the message begins with it
  const char* message_has;    // and holds it
};

TEST_F(MediaHostSession, FailureKindsAndTexts) {
  const ExitCase cases[] = {
      {"exit70", 0, "worker_timeout",
       "Media process exited exit status: 70: ", "native_watchdog_exit code=70"},
      {"exit71", 0, "engine_stall",
       "Media process exited exit status: 71: ", "fake helper: opening the microphone"},
      {"segv", 1, "worker_exit", "Media process exited signal: 11 (SIGSEGV): ", "fake helper: crashing now"},
      // A helper that dies in the middle of a reply: its death is the failure, not the cut
      // line; a cut line followed by a clean exit stays a broken reply.
      {"segv_mid_line", 1, "worker_exit",
       "Media process exited signal: 11 (SIGSEGV): ", "fake helper: crashing now"},
      {"cut_line_then_exit0", 1, "invalid_reply", "Media response exceeded its framing limit", ""},
      {"garbage", 0, "invalid_reply", "Invalid media response", ""},
      {"version2", 0, "invalid_reply", "Unsupported media response version or event", ""},
      {"oversize", 0, "invalid_reply", "Media response exceeded its framing limit", ""},
      // A request that failed on the pipe of a helper that then ends uncleanly gives way to the
      // exit's classification; after a clean end it stays.
      {"close_stdin_early", 1, "worker_exit",
       "Media process exited exit status: 0: ", "fake helper: opening the microphone"},
      {"close_stdin_then_stop", 1, "control_write_failed", "Media control pipe closed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fs::remove_all(archive());
    auto session = spawn(c.scenario, "300");
    (void)session.wait_started();
    for (int i = 0; i < c.polls; ++i) {
      (void)session.poll();
      std::this_thread::sleep_for(50ms);
    }
    test_support::wait_until([&] { return session.snapshot().exited || session.snapshot().failure; });
    Snapshot s = finish(session);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, c.kind);
    EXPECT_TRUE(s.failure->message.starts_with(c.message_start)) << s.failure->message;
    EXPECT_NE(s.failure->message.find(c.message_has), std::string::npos) << s.failure->message;
    auto record = failure_record(*s.pid);
    EXPECT_EQ(record["kind"], c.kind);
    EXPECT_EQ(record["message"], s.failure->message);
    EXPECT_EQ(record.contains("startup"), s.failure->startup.has_value());
  }
}

TEST_F(MediaHostSession, AHelperThatEndsWithoutAWordHasTheStatusAlone) {
  const struct {
    const char* scenario;
    const char* message;
  } cases[] = {{"silent_kill", "Media process exited signal: 9 (SIGKILL)"},
               {"silent_exit3", "Media process exited exit status: 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fs::remove_all(archive());
    auto session = spawn(c.scenario, "300");
    const auto started = session.wait_started();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, "worker_exit");
    EXPECT_EQ(started.error().message, c.message);
    Snapshot s = finish(session);
    EXPECT_EQ(failure_record(*s.pid)["message"], c.message);
  }
}

TEST_F(MediaHostSession, LineAtTheFramingLimitIsAccepted) {
  auto session = spawn("line_at_limit");
  auto started = session.wait_started();
  ASSERT_TRUE(started) << started.error().message;
  Snapshot s = finish(session);
  EXPECT_FALSE(s.failure);
}

TEST_F(MediaHostSession, LiveOverflowSwitchesLiveOffForGood) {
  auto session = spawn("packets501");
  ASSERT_TRUE(session.wait_started());
  for (int i = 0; i < 5; ++i) {
    auto [snap, packets] = session.poll();
    EXPECT_EQ(snap.live_failure, "host_live_packet_overflow");
    EXPECT_TRUE(packets.empty());
    std::this_thread::sleep_for(30ms);
  }
  Snapshot s = finish(session);
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(s.live_failure, "host_live_packet_overflow");
}

TEST_F(MediaHostSession, StartupDeadlineAndForcedTermination) {
  // The deadline falls once the supervisor has read the helper's first lines.
  auto session = spawn_holding_start("never_starts");
  auto started = session.wait_started();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, "startup_timeout");
  EXPECT_TRUE(started.error().message.starts_with("Media process startup exceeded its deadline\n") ||
              started.error().message.starts_with("Media process did not become ready\n"))
      << started.error().message;
  Snapshot s = finish(session);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, "startup_timeout");
  EXPECT_NE(s.failure->message.find("\n--- media stderr (tail) ---\nfake helper: opening the microphone"),
            std::string::npos)
      << s.failure->message;
  ASSERT_TRUE(s.failure->startup);
  EXPECT_EQ(s.failure->startup->stage, "archive_created");
  auto record = failure_record(*s.pid);
  EXPECT_EQ(record["startup"]["stage"], "archive_created");
}

TEST_F(MediaHostSession, HelperThatIgnoresStopIsKilled) {
  auto session = spawn("ignore_stop");
  ASSERT_TRUE(session.wait_started());
  Snapshot s = finish(session);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, "shutdown_timeout") << s.failure->message;
  EXPECT_TRUE(s.failure->message.starts_with(
      "Media process required forced termination\n--- media stderr (tail) ---\n"))
      << s.failure->message;
  EXPECT_FALSE(s.failure->startup);
}

TEST_F(MediaHostSession, SlowButOrderlyExitIsClean) {
  // The helper answers the stop late but in order, which a busy machine makes later still: the
  // forced termination must not come first.
  testing::set_deadlines(Deadlines{120000ms, 120000ms, 30000ms, 30000ms});
  auto session = spawn("slow_exit", "200");
  ASSERT_TRUE(session.wait_started());
  Snapshot s = finish(session);
  EXPECT_FALSE(s.failure) << s.failure->message;
}

TEST_F(MediaHostSession, StderrFloodKeepsBoundedDiagnostics) {
  // The deadline (and with it the forced termination a second later) falls once the helper has
  // written its whole flood.
  auto session = spawn_holding_start("stderr_flood");
  ASSERT_FALSE(session.wait_started());
  Snapshot s = finish(session);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, "startup_timeout");
  ASSERT_TRUE(s.failure->startup);
  EXPECT_EQ(s.failure->startup->stages.size(), 32u);
  EXPECT_EQ(s.failure->startup->stage, "stage_29");
  const std::string marker = "\n--- media stderr (tail) ---\n";
  auto at = s.failure->message.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string tail = s.failure->message.substr(at + marker.size());
  EXPECT_LE(tail.size(), 8192u);
  EXPECT_TRUE(tail.ends_with("flooding line 1999" + std::string(90, '.'))) << tail.substr(tail.size() - 200);
  EXPECT_EQ(tail.find("native_startup_stage"), std::string::npos);
}

// The readers' wait after the exit is short, the grandchild's hold on the pipes far longer.
TEST_F(MediaHostSession, GrandchildHoldingThePipes) {
  testing::set_deadlines(Deadlines{120000ms, 3000ms, 30000ms, 500ms});
  auto session = spawn("grandchild", "10000");
  ASSERT_TRUE(session.wait_started());
  Snapshot s = finish(session);
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(s.live_failure, "output_drain_timeout");
}

TEST_F(MediaHostSession, GrandchildHoldingThePipesOfAHelperThatFailedToStart) {
  testing::set_deadlines(Deadlines{120000ms, 3000ms, 30000ms, 500ms});
  auto session = spawn("grandchild_exit1", "10000");
  auto started = session.wait_started();
  ASSERT_FALSE(started);
  Snapshot s = finish(session);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, "worker_exit");
  EXPECT_TRUE(s.failure->message.starts_with(
      "Media process exited exit status: 1: fake helper: opening the microphone\n"))
      << s.failure->message;
  EXPECT_TRUE(s.failure->message.ends_with(
      "[supervisor] stderr_drain_timeout: later worker diagnostics may be missing\n"))
      << s.failure->message;
  ASSERT_TRUE(s.failure->startup);
  EXPECT_EQ(s.failure->startup->warnings, std::vector<std::string>{"stderr_drain_timeout"});
  EXPECT_EQ(s.failure->startup->stage, "archive_created");
  EXPECT_EQ(s.live_failure, "output_drain_timeout");
}

TEST_F(MediaHostSession, DescriptorsAreTheThreePipes) {
  auto session = spawn("dump");
  ASSERT_TRUE(session.wait_started());
  finish(session);
  auto dump = nlohmann::json::parse(media_host_test::read_file(archive() / "dump.json"));
  EXPECT_EQ(dump["fds"], nlohmann::json::array({0, 1, 2}));
}

TEST_F(MediaHostSession, PipeThreadThatCannotStartEndsTheRun) {
  testing::refuse_pipe_threads(true);
  auto session = spawn("good");
  auto started = session.wait_started();
  testing::refuse_pipe_threads(false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, "spawn_failed");
  Snapshot s = finish(session);
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->kind, "spawn_failed");
  EXPECT_TRUE(s.diagnostics);
}

}  // namespace
}  // namespace meeting_media_host
