// The permission commands against this machine's real services: the test session's X display
// and PulseAudio, a session bus of the test's own with (or without) a notification server (dunst),
// a private home; the command driver for the page-visible answers, in-process probes for the
// cases the driver's own window cannot run without (no display).

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "../commands/driver_support.hpp"
#include "../commands/private_session_bus.hpp"
#include "permissions/permissions.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace driver_support;
using test_support::ScopedEnv;
using test_support::TempDir;
using namespace std::chrono_literals;

// Keeps the order of the entries: the result is compared as an array, so a permission in another
// place is a mismatch.
json states(const std::vector<std::pair<std::string, bool>>& entries) {
  json out = json::array();
  for (const auto& [id, granted] : entries) out.push_back({{"id", id}, {"granted", granted}});
  return out;
}

// What one run of the driver is given and the list it must answer. A null skip leaves the argument
// out of the call altogether, which is not the same as passing an empty list.
struct DriverCase {
  const char* name;
  bool notification_server;
  bool pulse;
  json skip;
  json expected_list;
};

TEST(Permissions, AnswerWhatThisMachineOffers) {
  // Downloads is false in both cases because that folder is never created. In the second case the
  // Desktop folder exists and is false only because it is skipped, while full disk access stays
  // true although its id is in the skip list too.
  const std::vector<DriverCase> cases = {
      {"everything offered", true, true, nullptr,
       states({{"macos:full-disk-access", true},
               {"macos:downloads", false},
               {"macos:documents", true},
               {"macos:desktop", true},
               {"macos:screen-recording", true},
               {"macos:accessibility", true},
               {"macos:microphone", true},
               {"macos:system-audio", true},
               {"macos:notifications", true}})},
      {"no sound server, no notification server, desktop skipped", false, false,
       json::array({"macos:desktop", "macos:full-disk-access", "Desktop"}),
       states({{"macos:full-disk-access", true},
               {"macos:downloads", false},
               {"macos:documents", true},
               {"macos:desktop", false},
               {"macos:screen-recording", true},
               {"macos:accessibility", true},
               {"macos:microphone", false},
               {"macos:system-audio", false},
               {"macos:notifications", false}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus for each case, so the notification server of the first case cannot answer in the
    // second.
    private_session_bus::PrivateSessionBus bus({});
    if (c.notification_server) {
      // A real notification server (dunst, with no settings of its own).
      bus.start({"dunst", "-config", "/dev/null"}, "");
      // Starting the process is not enough: until it owns the name on the bus, a probe could still
      // find no notification server.
      ASSERT_TRUE(test_support::wait_until([&] { return bus.has_owner("org.freedesktop.Notifications"); }));
    }
    UserFolders home;
    fs::create_directories(home.home() / "Documents");
    fs::create_directories(home.home() / "Desktop");
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    // Nothing creates this socket, so connecting fails even when the test session has a sound
    // server running.
    if (!c.pulse) env.push_back("PULSE_SERVER=unix:" + (home.home() / "no-sound-server").string());

    json check_args = json::object();
    if (!c.skip.is_null()) check_args["skip"] = c.skip;
    const json calls = json::array({
        json::array({"check_system_permissions", check_args}),
        json::array({"request_microphone_access", json::object()}),
        json::array({"request_system_audio_access", json::object()}),
        json::array({"request_notification_access", json::object()}),
        json::array({"request_accessibility_access", json::object()}),
        json::array({"request_screen_recording_access", json::object()}),
        json::array({"request_folder_access", {{"folder", "Downloads"}}}),
        json::array({"request_folder_access", {{"folder", "Documents"}}}),
        json::array({"request_folder_access", {{"folder", "desktop"}}}),
        json::array({"request_folder_access", {{"folder", "../Documents"}}}),
    });
    auto answers = call_all(home, calls, {}, env);
    ASSERT_EQ(answers.size(), calls.size());
    EXPECT_EQ(answers[0].value("resolved", json()), c.expected_list);
    const auto& list = c.expected_list;
    // The positions are those of the expected list: 6 is the microphone, 7 system audio and 8
    // notifications. Asking for one of them must give the same answer as the check did, in both
    // cases.
    EXPECT_EQ(answers[1].value("resolved", json()), list[6]["granted"]);
    EXPECT_EQ(answers[2].value("resolved", json()), list[7]["granted"]);
    EXPECT_EQ(answers[3].value("resolved", json()), list[8]["granted"]);
    EXPECT_EQ(answers[4].value("resolved", json()), true);
    EXPECT_EQ(answers[5].value("resolved", json()), true);
    // The folder requests follow the disk, not the skip list, which is passed only to the check:
    // Downloads is missing and gives false, Documents exists and gives true.
    EXPECT_EQ(answers[6].value("resolved", json()), false);
    EXPECT_EQ(answers[7].value("resolved", json()), true);
    // Folder names are matched exactly, case included, so neither a lower-case name nor a relative
    // path gets as far as a probe. The rejected name is repeated in the message as it was given.
    EXPECT_EQ(answers[8].value("rejected", json()), "Unknown folder: desktop");
    EXPECT_EQ(answers[9].value("rejected", json()), "Unknown folder: ../Documents");
  }
}

// On a translated desktop the folders are the ones user-dirs.dirs names; a folder it does not
// name is the English one in the home folder.
TEST(Permissions, FoldersAreTheUsersOwnSpecialFolders) {
  UserFolders home;
  fs::create_directories(home.home() / ".config");
  // Downloads is left out on purpose, so that its answer comes from the English name in the home
  // folder while the other two come from this file.
  std::ofstream(home.home() / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  fs::create_directories(home.home() / "Dokumente");
  fs::create_directories(home.home() / "Schreibtisch");
  fs::create_directories(home.home() / "Downloads");
  const json calls = json::array({
      json::array({"check_system_permissions", json::object()}),
      json::array({"request_folder_access", {{"folder", "Documents"}}}),
      json::array({"request_folder_access", {{"folder", "Desktop"}}}),
      json::array({"request_folder_access", {{"folder", "Downloads"}}}),
  });
  auto answers = call_all(home, calls);
  ASSERT_EQ(answers.size(), calls.size());
  const json list = answers[0].value("resolved", json());
  // Checked before the indexing below, with the whole answer printed if the command was rejected.
  ASSERT_EQ(list.size(), 9u) << answers[0];
  EXPECT_EQ(list[1], json({{"id", "macos:downloads"}, {"granted", true}}));
  EXPECT_EQ(list[2], json({{"id", "macos:documents"}, {"granted", true}}));
  EXPECT_EQ(list[3], json({{"id", "macos:desktop"}, {"granted", true}}));
  EXPECT_EQ(answers[1].value("resolved", json()), true);
  EXPECT_EQ(answers[2].value("resolved", json()), true);
  EXPECT_EQ(answers[3].value("resolved", json()), true);

  // The English names are not the user's folders here.
  fs::remove(home.home() / "Dokumente");
  // The English folder now exists, but user-dirs.dirs still names the removed Dokumente. The
  // answer must be false: a named folder that is missing does not fall back to the English one.
  fs::create_directories(home.home() / "Documents");
  answers = call_all(home, json::array({json::array({"request_folder_access", {{"folder", "Documents"}}})}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value("resolved", json()), false);
}

TEST(Permissions, ResetAndPaneNamesAreComparedExactly) {
  const json calls = json::array({
      json::array({"reset_tcc_permission", {{"service", "AudioCapture"}}}),
      json::array({"reset_tcc_permission", {{"service", "microphone"}}}),
      json::array({"reset_tcc_permission", {{"service", "Microphone"}}}),
      json::array({"reset_tcc_permission", {{"service", "SystemPolicyDocumentsFolder"}}}),
      json::array({"open_system_settings", {{"pane", "privacy_microphone"}}}),
      json::array({"open_system_settings", {{"pane", "--help"}}}),
  });
  UserFolders home;
  auto answers = call_all(home, calls);
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[0].value("rejected", json()), "Unsupported TCC service: AudioCapture");
  EXPECT_EQ(answers[1].value("rejected", json()), "Unsupported TCC service: microphone");
  // The whole answer is compared, so a supported service must resolve to null and carry no other
  // key.
  EXPECT_EQ(answers[2], json({{"name", "reset_tcc_permission"}, {"resolved", nullptr}}));
  EXPECT_EQ(answers[3], json({{"name", "reset_tcc_permission"}, {"resolved", nullptr}}));
  EXPECT_EQ(answers[4].value("rejected", json()), "Unknown settings pane: privacy_microphone");
  // A pane that looks like a command-line option is refused as unknown, like any other name
  // outside the list.
  EXPECT_EQ(answers[5].value("rejected", json()), "Unknown settings pane: --help");
}

TEST(Permissions, WithoutADisplayScreenAndKeyboardAreNotGranted) {
  ScopedEnv env;
  env.unset("DISPLAY");
  EXPECT_FALSE(permissions::probe_screen_recording());
  EXPECT_FALSE(permissions::probe_accessibility());
  EXPECT_EQ(
      permissions::ensure_screen_recording_access().error(),
      "Screen Recording permission is required for screenshots and system audio. Enable this app in System Settings \u2192 Privacy & Security \u2192 Screen Recording, then restart the app.");
  // The size counts bytes, not characters: the message has 171 characters, and each of its two
  // arrows takes three bytes in UTF-8, which makes 171 + 4 = 175.
  EXPECT_EQ(permissions::ensure_screen_recording_access().error().size(), 175u);
}

TEST(Permissions, UnderTheTestDisplayScreenAndKeyboardAreGranted) {
  // These probes run in the test process itself and need the DISPLAY of the test session.
  EXPECT_TRUE(permissions::probe_screen_recording());
  EXPECT_TRUE(permissions::probe_accessibility());
  EXPECT_TRUE(permissions::ensure_screen_recording_access().has_value());
}

TEST(Permissions, NoSoundServerIsFalseAtOnceAndNoneIsStarted) {
  TempDir dir("tovrane-perm");
  fs::create_directories(dir.path() / "runtime");
  ScopedEnv env;
  // All three variables point into the temporary folder, so the session's own sound server is not
  // the one asked, and anything a started server would write lands where the checks below look for
  // it.
  env.set("XDG_RUNTIME_DIR", (dir.path() / "runtime").string());
  env.set("PULSE_SERVER", "unix:" + (dir.path() / "nothing-listens-here").string());
  env.set("HOME", dir.path().string());
  EXPECT_FALSE(permissions::probe_microphone());
  EXPECT_FALSE(permissions::probe_system_audio());
  // No server was started and waited for: an autospawned one would have left its runtime folder
  // behind.
  EXPECT_FALSE(fs::exists(dir.path() / "runtime" / "pulse"));
  EXPECT_FALSE(fs::exists(dir.path() / ".config" / "pulse"));
}

TEST(Permissions, WithoutHomeTheFoldersLiveInTmp) {
  ScopedEnv env;
  env.unset("HOME");
  // Only the returned path is compared; nothing is created or read in /tmp.
  EXPECT_EQ(permissions::home_dir(), "/tmp");
}

TEST(Permissions, SkippedFolderIsNotProbed) {
  TempDir dir("tovrane-perm");
  // The folder exists in the first three calls, so only the skip list can turn the answer to
  // false, and it does so by id: skipping the desktop leaves documents alone. The last call skips
  // nothing and fails because the folder is missing.
  EXPECT_FALSE(permissions::probe_folder({"macos:desktop"}, "macos:desktop", dir.path()));
  EXPECT_TRUE(permissions::probe_folder({"macos:desktop"}, "macos:documents", dir.path()));
  EXPECT_TRUE(permissions::probe_folder({}, "macos:desktop", dir.path()));
  EXPECT_FALSE(permissions::probe_folder({}, "macos:desktop", dir.path() / "missing"));
}

// The children of this process that have ended but were not reaped.
std::vector<std::string> defunct_children() {
  // Reads /proc directly, without waiting on any child: a wait here would reap the very processes
  // that the test wants to find.
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // A process can end between the listing and this read. The text is then empty, no parenthesis
    // is found below, and the entry is passed over.
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. In "41 (a) b) Z 7 1" the text after it starts at close
    // + 2 and gives state Z and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // State Z is a process that has ended and still waits for its parent to collect it.
    if (ppid == self && state == "Z") out.push_back(entry.path().filename().string());
  }
  return out;
}

// A file that does not exist yet gives an empty list, so the log can be polled before the first
// program has written to it.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Permissions, SettingsPagesOpenInTheDesktopsSettingsProgramAndEveryChildIsReaped) {
  TempDir dir("tovrane-perm");
  const fs::path log = dir.path() / "calls.log";
  const fs::path program = dir.path() / "gnome-control-center";
  // Logs the number of arguments and the first one, as in "1:microphone", so an extra argument
  // would show up too. It appends because several runs share the log.
  std::ofstream(program) << "#!/bin/sh\necho \"$#:$1\" >> '" << log.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  env.set("XDG_CURRENT_DESKTOP", "GNOME");

  // Two panes lead to the same notifications panel, so that line must appear twice in the log.
  const std::vector<std::pair<std::string, std::string>> panes = {
      {"Notifications", "notifications"},
      {"Privacy_Microphone", "microphone"},
      {"Privacy_Accessibility", "universal-access"},
      {"Privacy_ScreenCapture", "applications"},
      {"Privacy_Notifications", "notifications"},
  };
  for (const auto& [pane, panel] : panes) {
    EXPECT_TRUE(permissions::open_system_settings(pane).has_value()) << pane;
  }
  // The programs run on their own after each call has returned, so the log is polled until it
  // holds one line per pane.
  ASSERT_TRUE(test_support::wait_until([&] { return lines_of(log).size() == panes.size(); }));
  auto lines = lines_of(log);
  // The programs may finish in any order, so the lines are compared without order. A plain set
  // would merge the two notifications lines and miss a lost one.
  std::multiset<std::string> got(lines.begin(), lines.end());
  std::multiset<std::string> want;
  for (const auto& [pane, panel] : panes) want.insert("1:" + panel);
  EXPECT_EQ(got, want);
  // A child stays defunct for a moment between its end and its reaping, so this is polled as well.
  // Every child of the test process counts, not just the settings programs.
  EXPECT_TRUE(test_support::wait_until([] { return defunct_children().empty(); }))
      << "left unreaped: " << defunct_children().size();
}

TEST(Permissions, WithoutASettingsProgramTheCauseIsGiven) {
  TempDir dir("tovrane-perm");
  ScopedEnv env;
  // The only folder searched is empty, so no settings program can be found.
  env.set("PATH", dir.path().string());
  auto opened = permissions::open_system_settings("Privacy_Microphone");
  ASSERT_FALSE(opened);
  // Only the start of the message is fixed; the cause after it is left open and printed if the
  // check fails.
  EXPECT_TRUE(opened.error().starts_with("Failed to open System Settings: ")) << opened.error();
}

}  // namespace
