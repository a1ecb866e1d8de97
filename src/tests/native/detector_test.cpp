// The meeting-call detector in the real program, on a PulseAudio server of the test's own:
// recorders named like meeting applications become calls, monitor recorders do not, a server
// that goes away makes the detector unavailable (keeping its calls, starting no server) until
// one returns, and recorders that start or stop while it runs are seen. The test plays the local
// web server on 127.0.0.1:3415 in its own network namespace and hears the snapshots the pages
// hear.
#include <gtest/gtest.h>

#include <fstream>

#include "private_pulse.hpp"
#include "remote.hpp"
#include "support/program_run.hpp"

namespace {

using namespace test_support;
using namespace native_test;

constexpr const char* SNAPSHOT = "meeting-call-detection-snapshot";

std::vector<std::string> call_keys(const json& snapshot) {
  std::vector<std::string> keys;
  for (const auto& call : snapshot["calls"]) keys.push_back(call["callKey"]);
  return keys;
}

bool has_key(const json& snapshot, const std::string& key) {
  const auto keys = call_keys(snapshot);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Processes named `comm` whose parent is `parent`.
std::size_t children_named(pid_t parent, const std::string& comm) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) ppid = std::stoi(line.substr(6));
    }
    if (ppid == parent && name == comm) ++n;
  }
  return n;
}

TEST(CallDetector, RecordersOfMeetingApplicationsAreCallsUntilTheyStop) {
  RemoteServer remote;
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.start_server());
  const std::string zoom = std::to_string(pulse.record("zoom", "test_mic"));
  const std::string monitor = std::to_string(pulse.record("zoom", "test_sink.monitor"));
  const std::string acme = std::to_string(pulse.record("acme-recorder", "test_mic"));

  ProgramRun app(
      {.args = {std::string("--test-main-url=") + REMOTE_URL},
       .env = {{"PULSE_SERVER", pulse.server()},
               {"TOVRANE_CALL_DETECTION_ALLOWLIST", " acme | Acme | 艾克米 | acme-rec* ;broken|entry"},
               {"TOVRANE_LOG", "info"}},
       .own_group = true});
  ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();

  auto seen = remote.wait_event(SNAPSHOT, [&](const json& s) {
    return s["available"] == true && has_key(s, "zoom:" + zoom) && has_key(s, "acme:" + acme);
  });
  ASSERT_TRUE(seen) << app.err();
  EXPECT_EQ((*seen)["platform"], "linux");
  EXPECT_EQ((*seen)["reason"], "metadata enumeration is available");
  EXPECT_FALSE(has_key(*seen, "zoom:" + monitor));
  for (const auto& call : (*seen)["calls"]) {
    if (call["callKey"] == "zoom:" + zoom) {
      EXPECT_EQ(call, json({{"callKey", "zoom:" + zoom},
                            {"applicationId", "zoom"},
                            {"displayNameKey", "vantrel.meetingRecording.callDetection.applications.zoom"},
                            {"displayNameEn", "Zoom"},
                            {"displayNameZh", "Zoom"},
                            {"allowlisted", true},
                            {"pid", std::stoi(zoom)},
                            {"source", "test_mic"}}));
    } else if (call["callKey"] == "acme:" + acme) {
      EXPECT_EQ(call["displayNameKey"], "");
      EXPECT_EQ(call["displayNameZh"], "艾克米");
    }
  }
  // Nothing changes: the event still comes every cycle, with the same snapshot.
  remote.clear_events();
  ASSERT_TRUE(wait_until([&] { return remote.events(SNAPSHOT).size() >= 2; }));
  for (const auto& snapshot : remote.events(SNAPSHOT)) EXPECT_EQ(snapshot, *seen);
  auto read = remote.call("get_meeting_call_detection_snapshot", json::object());
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["resolved"]["platform"], "linux");
  EXPECT_FALSE(lines_with(app.err(), "[MeetingCallDetection] call detected application=zoom pid=" + zoom +
                                         " source=test_mic")
                   .empty())
      << app.err();

  // The server goes away: unavailable, the calls kept, no "released" line, no server started.
  pulse.stop_server();
  remote.clear_events();
  auto lost = remote.wait_event(SNAPSHOT, [](const json& s) { return s["available"] == false; });
  ASSERT_TRUE(lost);
  EXPECT_TRUE(has_key(*lost, "zoom:" + zoom)) << lost->dump();
  // A few more cycles without a server.
  remote.clear_events();
  ASSERT_TRUE(wait_until([&] { return remote.events(SNAPSHOT).size() >= 2; }));
  for (const auto& snapshot : remote.events(SNAPSHOT)) EXPECT_EQ(snapshot["available"], false);
  EXPECT_TRUE(lines_with(app.err(), "call released").empty()) << app.err();
  EXPECT_FALSE(fs::exists(pulse.socket()));
  EXPECT_EQ(children_named(app.pid(), "pulseaudio"), 0u);

  // A server returns: available again, and the calls are the recorders now running.
  pulse.reap_recorders();
  ASSERT_TRUE(pulse.start_server());
  const std::string zoom2 = std::to_string(pulse.record("zoom", "test_mic"));
  auto back = remote.wait_event(SNAPSHOT, [&](const json& s) {
    return s["available"] == true && has_key(s, "zoom:" + zoom2) && !has_key(s, "zoom:" + zoom);
  });
  ASSERT_TRUE(back) << app.err();
  EXPECT_FALSE(lines_with(app.err(), "call released application=zoom pid=" + zoom).empty()) << app.err();

  // While the server runs: a recorder that starts is a call, one that stops is released.
  const GPid zoom2_pid = std::stoi(zoom2);
  const std::string acme2 = std::to_string(pulse.record("acme-recorder", "test_mic"));
  pulse.stop_recorder(zoom2_pid);
  auto changed = remote.wait_event(SNAPSHOT, [&](const json& s) {
    return s["available"] == true && has_key(s, "acme:" + acme2) && !has_key(s, "zoom:" + zoom2);
  });
  ASSERT_TRUE(changed) << app.err();
  EXPECT_FALSE(lines_with(app.err(), "call released application=zoom pid=" + zoom2).empty()) << app.err();
}

// With no page listening for the snapshot and nothing changing on the server, the detector
// sleeps instead of cycling; what it sleeps through still comes: a recorder that starts is a
// call at once (the page command and the log say so), and a page that comes to listen hears the
// snapshot within a cycle.
TEST(CallDetector, WithNoPageListeningItWakesOnlyForChanges) {
  RemoteServer remote;
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.start_server());
  // Cycles of 200 ms: five of them pass in a second.
  ProgramRun app({.args = {std::string("--test-main-url=") + REMOTE_URL + "?quiet"},
                  .env = {{"PULSE_SERVER", pulse.server()},
                          {"TOVRANE_LOG", "info"},
                          {"TOVRANE_TEST_TIMERS", "call_detector_cycle=200"}},
                  .own_group = true});
  ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();
  const auto available = [&] {
    auto read = remote.call("get_meeting_call_detection_snapshot", json::object());
    return read && (*read)["resolved"]["available"] == true;
  };
  ASSERT_TRUE(wait_until(available)) << app.err();

  // The thread's name as the system keeps it (15 bytes).
  const std::string thread = std::string("meeting-call-detector").substr(0, 15);
  std::optional<unsigned long long> before;
  std::optional<unsigned long long> after;
  // Settled within a few cycles: then five cycles pass without a wake.
  ASSERT_TRUE(wait_until([&] {
    before = thread_switches(app.pid(), thread);
    std::this_thread::sleep_for(1s);
    after = thread_switches(app.pid(), thread);
    return before && after && *after == *before;
  })) << "the detector thread woke "
      << (before && after ? static_cast<long long>(*after - *before) : -1) << " times in five cycles";

  const std::string zoom = std::to_string(pulse.record("zoom", "test_mic"));
  const auto has_zoom = [&](const json& s) { return s["available"] == true && has_key(s, "zoom:" + zoom); };
  ASSERT_TRUE(wait_until([&] {
    auto read = remote.call("get_meeting_call_detection_snapshot", json::object());
    return read && has_zoom((*read)["resolved"]);
  })) << app.err();
  EXPECT_FALSE(
      lines_with(app.err(), "[MeetingCallDetection] call detected application=zoom pid=" + zoom).empty())
      << app.err();

  EXPECT_TRUE(remote.events(SNAPSHOT).empty());
  ASSERT_TRUE(remote.listen(SNAPSHOT));
  EXPECT_TRUE(remote.wait_event(SNAPSHOT, has_zoom, 20s)) << app.err();
}

}  // namespace
