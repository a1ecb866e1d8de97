// The pages' global shortcuts through the real shell under Xvfb: registered from the driver's
// page, pressed with xdotool (XTEST, the same global key state a user's keyboard sets), and
// seen as events by that page.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "driver_support.hpp"
#include "support/wait_until.hpp"
#include "tests/key_watch.hpp"

namespace {

using namespace driver_support;
using namespace std::chrono_literals;
using test_support::wait_until;

bool shell_ok(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The JSON lines the driver has written to `path` so far.
std::vector<json> lines_of(const fs::path& path) {
  std::vector<json> out;
  const std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] == '{') {
      json parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    start = end + 1;
  }
  return out;
}

std::vector<json> shortcut_events(const fs::path& path) {
  std::vector<json> out;
  for (const auto& line : lines_of(path))
    if (line.value("event", "") == "global-shortcut") out.push_back(line["payload"]);
  return out;
}

// Waits for the visible window titled `title`, then optionally answers it with Return. A
// search repeats: a window that goes away while xdotool walks the tree fails one search.
bool dialog(const std::string& title, bool answer) {
  const std::string search = fmt::format("xdotool search --onlyvisible --name '^{}$' >/dev/null 2>&1", title);
  if (!wait_until([&] { return shell_ok(search); }, 90s)) return false;
  if (!answer) return true;
  return wait_until(
      [&] {
        return shell_ok(
            fmt::format("xdotool search --onlyvisible --name '^{}$' windowfocus --sync key "
                        "--clearmodifiers Return >/dev/null 2>&1",
                        title));
      },
      90s);
}

std::string needs_modifier(const std::string& text) {
  return fmt::format(
      "invalid shortcut {}: needs Control, Alt or Super (Shift alone is not enough), or a key F1 to F20",
      text);
}

struct ParseCase {
  std::string text;
  std::string rejection;  // empty: registers
};

TEST(GlobalShortcuts, AcceleratorsAreReadStrictly) {
  const std::vector<ParseCase> cases = {
      {"CommandOrControl+Shift+K", ""},
      {"alt+F9", ""},
      {"Super+PageUp", ""},
      {"Ctrl+/", ""},
      {"Shift++", "invalid shortcut Shift++: unknown key +"},
      // A plain or shifted key would let the page hear typing in every program.
      {"K", needs_modifier("K")},
      {"1", needs_modifier("1")},
      {"Shift+A", needs_modifier("Shift+A")},
      {"Space", needs_modifier("Space")},
      {"F9", ""},
      {"Shift+F20", ""},
      {"Super+1", ""},
      {"Ctrl+", "invalid shortcut Ctrl+: empty part"},
      {"Ctrl+Shift", "invalid shortcut Ctrl+Shift: no key besides the modifiers"},
      {"Ctrl+K+L", "invalid shortcut Ctrl+K+L: more than one key"},
      {"Ctrl+Hyper", "invalid shortcut Ctrl+Hyper: unknown key Hyper"},
      {"", "invalid shortcut : give one key, optionally after modifiers"},
  };
  json calls = json::array();
  for (const auto& c : cases)
    calls.push_back(json::array({"global_shortcut|register", {{"shortcut", c.text}}}));
  // Spellings of the same keys are one shortcut.
  calls.push_back(json::array({"global_shortcut|register", {{"shortcut", "control+shift+k"}}}));
  calls.push_back(json::array({"global_shortcut|is_registered", {{"shortcut", "Ctrl+Shift+k"}}}));
  calls.push_back(json::array({"global_shortcut|unregister", {{"shortcut", "CmdOrCtrl+Shift+K"}}}));
  calls.push_back(json::array({"global_shortcut|is_registered", {{"shortcut", "Ctrl+Shift+K"}}}));
  calls.push_back(json::array({"global_shortcut|register", {{"shortcut", 5}}}));
  UserFolders home;
  const auto answers = call_all(home, calls, {});
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].rejection.empty()) {
      EXPECT_EQ(answers[i].value("resolved", json(1)), nullptr) << cases[i].text << " " << answers[i];
    } else {
      EXPECT_EQ(answers[i].value("rejected", json()), cases[i].rejection) << answers[i];
    }
  }
  const std::size_t n = cases.size();
  EXPECT_EQ(answers[n]["rejected"], "shortcut control+shift+k is already registered");
  EXPECT_EQ(answers[n + 1]["resolved"], true);
  EXPECT_EQ(answers[n + 2]["resolved"], nullptr);
  EXPECT_EQ(answers[n + 3]["resolved"], false);
  EXPECT_EQ(answers[n + 4]["rejected"], "invalid args: `shortcut` must be text");
}

TEST(GlobalShortcuts, APressReachesThePageWhileRegistered) {
  UserFolders home;
  const fs::path out = home.home() / "driver.out";
  const json calls = json::array({
      json::array({"global_shortcut|register", {{"shortcut", "CommandOrControl+Shift+K"}}}),
      json::array({"global_shortcut|is_registered", {{"shortcut", "Control+Shift+K"}}}),
      // Holds the page until the keys have been pressed.
      json::array({"dialog|message", {{"message", "keys"}, {"title", "Ops Shortcut Sync"}}}),
      json::array({"global_shortcut|unregister", {{"shortcut", "CommandOrControl+Shift+K"}}}),
      json::array({"global_shortcut|is_registered", {{"shortcut", "Control+Shift+K"}}}),
      // Holds the page again while the keys are pressed after the unregistration.
      json::array({"dialog|message", {{"message", "keys"}, {"title", "Ops Shortcut Gone"}}}),
  });
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string command = fmt::format("HOME='{}' NO_AT_BRIDGE=1 '{}' --calls '{}' > '{}' 2>/dev/null",
                                            home.home().string(), driver_path(), calls.dump(), out.string());
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(dialog("Ops Shortcut Sync", false));
  // Other keys (K alone, Shift+K, Ctrl+Alt+Shift+K) send nothing; the shortcut sends both
  // edges. Keys are held until the page has seen the edge, so no poll can miss them.
  // Keys that must send nothing are held until the X server reports them down and for four of
  // the pollers' periods more, read at the pollers' pace.
  test_support::KeyWatch watch({"K", "LShift", "LControl", "LAlt"});
  ASSERT_TRUE(watch.started());
  const auto hold_unheard = [&](const std::string& keys, std::set<std::string> names) {
    EXPECT_TRUE(shell_ok(fmt::format("xdotool keydown {}", keys)));
    ASSERT_TRUE(watch.shows(std::move(names)));
    ASSERT_TRUE(watch.readings_after(watch.readings() + 4));
    EXPECT_TRUE(shell_ok(fmt::format("xdotool keyup {}", keys)));
    ASSERT_TRUE(watch.shows({}));
  };
  ASSERT_NO_FATAL_FAILURE(hold_unheard("k", {"K"}));
  ASSERT_NO_FATAL_FAILURE(hold_unheard("shift+k", {"LShift", "K"}));
  ASSERT_NO_FATAL_FAILURE(hold_unheard("ctrl+alt+shift+k", {"LControl", "LAlt", "LShift", "K"}));
  EXPECT_TRUE(shell_ok("xdotool keydown ctrl+shift+k"));
  EXPECT_TRUE(wait_until([&] { return shortcut_events(out).size() >= 1; })) << read_file(out);
  EXPECT_TRUE(shell_ok("xdotool keyup ctrl+shift+k"));
  EXPECT_TRUE(wait_until([&] { return shortcut_events(out).size() >= 2; })) << read_file(out);
  EXPECT_TRUE(dialog("Ops Shortcut Sync", true));
  EXPECT_TRUE(dialog("Ops Shortcut Gone", false));
  // Held for several poll periods: a poller left running would see it.
  ASSERT_NO_FATAL_FAILURE(hold_unheard("ctrl+shift+k", {"LControl", "LShift", "K"}));
  watch.stop();
  EXPECT_TRUE(dialog("Ops Shortcut Gone", true));
  int status = 0;
  waitpid(pid, &status, 0);

  const auto lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json({{"done", true}})) << read_file(out);
  EXPECT_EQ(shortcut_events(out),
            std::vector<json>({{{"shortcut", "CommandOrControl+Shift+K"}, {"state", "Pressed"}},
                               {{"shortcut", "CommandOrControl+Shift+K"}, {"state", "Released"}}}))
      << read_file(out);
  std::vector<json> answers;
  for (const auto& line : lines)
    if (line.contains("name")) answers.push_back(line);
  ASSERT_EQ(answers.size(), calls.size()) << read_file(out);
  EXPECT_EQ(answers[0]["resolved"], nullptr);
  EXPECT_EQ(answers[1]["resolved"], true);
  EXPECT_EQ(answers[3]["resolved"], nullptr);
  EXPECT_EQ(answers[4]["resolved"], false);
}

}  // namespace
