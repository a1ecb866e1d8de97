// The window shell's own page operations through the real shell, called from a page by the
// command driver under Xvfb: which window may call which operation, and which window a label names.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shell_operations_support.hpp"
#include "shell/operations.hpp"

namespace {

using namespace shell_operations_test;

// Arguments that make each operation answer at once without lasting effects beyond its own
// window (a refusal of the arguments counts as an answer: the call got past the access check).
json quick_args(const std::string& op) {
  // Built once, on the first call, and only read afterwards. Keys are full operation names, so a
  // misspelt key would go unnoticed: the operation would just be called without arguments. Rows
  // with a value of the wrong type, such as a `path` of 5, aim to end the call while its arguments
  // are read, before a folder is made or a dialog is shown.
  static const std::map<std::string, json> ARGS = {
      {"app|register_listener", {{"event", "back-button"}}},
      {"event|emit", {{"event", "shell-operations-test"}}},
      {"event|emit_to", {{"label", "nowhere"}, {"event", "x"}}},
      {"image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}},
      {"image|from_bytes", {{"bytes", {1, 2, 3}}}},
      {"image|from_path", {{"path", "/nonexistent.png"}}},
      {"path|basename", {{"path", "/a/b.txt"}}},
      {"path|dirname", {{"path", "/a/b.txt"}}},
      {"path|extname", {{"path", "/a/b.txt"}}},
      {"path|is_absolute", {{"path", "/a"}}},
      {"path|join", {{"paths", {"a", "b"}}}},
      {"path|normalize", {{"path", "/a/./b/../c"}}},
      {"path|resolve", {{"paths", {"/a", "b"}}}},
      {"path|resolve_directory", {{"directory", "home"}}},
      {"webview|create_webview_window", {{"label", "main"}, {"url", "about:blank"}}},
      {"webview|internal_toggle_devtools", {{"x", 1}}},
      {"webview|set_webview_size", {{"width", 540}, {"height", 150}}},
      {"window|monitor_from_point", {{"x", 1}, {"y", 1}}},
      {"window|set_position", {{"x", 10}, {"y", 10}}},
      {"window|set_size", {{"width", 400}, {"height", 300}}},
      {"dialog|message", {{"message", 5}}},
      {"dialog|open", {{"title", 5}}},
      {"fs|exists", {{"path", "/nonexistent"}}},
      {"fs|mkdir", {{"path", 5}}},
      {"fs|open", {{"path", "/nonexistent"}}},
      {"fs|read_dir", {{"path", "/nonexistent"}}},
      {"fs|read_file", {{"path", "/nonexistent"}}},
      {"fs|read_text_file", {{"path", "/nonexistent"}}},
      {"fs|read_text_file_lines", {{"path", "/nonexistent"}}},
      {"fs|remove", {{"path", 5}}},
      {"fs|stat", {{"path", "/nonexistent"}}},
      {"fs|write_file", {{"path", 5}}},
      {"opener|open_url", {{"url", "not an address"}}},
      {"opener|reveal_item_in_dir", {{"path", "/nonexistent"}}},
      {"shell|open", {{"path", "ftp://example.invalid/"}}},
      {"window_state|restore", {{"label", "nowhere"}}},
      {"global_shortcut|register", {{"shortcut", "Ctrl+Shift+"}}},
      {"global_shortcut|unregister", {{"shortcut", "Ctrl+Shift+F20"}}},
      {"global_shortcut|is_registered", {{"shortcut", "Ctrl+Shift+F20"}}},
      {"notification|notify", {{"title", 5}}},
      {"notification|show", {{"title", 5}}},
      {"notification|batch", {{"notifications", 5}}},
      {"notification|cancel", {{"notifications", json::array()}}},
      {"notification|remove_active", {{"notifications", 5}}},
      {"notification|register_action_types", {{"types", 5}}},
      {"notification|register_listener", {{"event", "none"}}},
      {"tray|new", {{"id", 5}}},
      {"tray|get_by_id", {{"id", "shell-operations-test"}}},
      {"tray|remove_by_id", {{"id", "shell-operations-test"}}},
      {"tray|set_icon", {{"rid", 999999}}},
      {"tray|set_icon_as_template", {{"rid", 999999}}},
      {"tray|set_menu", {{"rid", 999999}}},
      {"tray|set_show_menu_on_left_click", {{"rid", 999999}}},
      {"tray|set_temp_dir_path", {{"rid", 999999}}},
      {"tray|set_title", {{"rid", 999999}}},
      {"tray|set_tooltip", {{"rid", 999999}}},
      {"tray|set_visible", {{"rid", 999999}}},
      {"menu|append", {{"menu", 999999}, {"items", json::array()}}},
      {"menu|prepend", {{"menu", 999999}, {"items", json::array()}}},
      {"menu|insert", {{"menu", 999999}, {"items", json::array()}, {"position", 0}}},
      {"menu|remove", {{"menu", 999999}, {"item", "x"}}},
      {"menu|items", {{"menu", 999999}}},
      {"menu|set_text", {{"menu", 999999}, {"item", "x"}, {"text", "x"}}},
      {"menu|set_enabled", {{"menu", 999999}, {"item", "x"}, {"enabled", true}}},
      {"menu|set_checked", {{"menu", 999999}, {"item", "x"}, {"checked", true}}},
      {"menu|set_accelerator", {{"menu", 999999}, {"item", "x"}}},
      {"menu|default", json::object()},
      {"menu|set_icon", {{"menu", 999999}, {"item", "x"}, {"icon", nullptr}}},
      {"menu|set_as_app_menu", {{"menu", 999999}}},
      {"menu|set_as_window_menu", {{"menu", 999999}}},
      {"menu|set_as_help_menu", {{"menu", 999999}}},
  };
  // An operation without a row gets an empty object, not an error, so one newly added to the
  // documented list is tested at once. It needs a row if calling it with no arguments could block
  // or leave something behind.
  const auto it = ARGS.find(op);
  return it == ARGS.end() ? json::object() : it->second;
}

// Every operation a page calls (listening is page-side), except closing the calling window,
// which ends the page: that one is called on its own.
std::vector<std::string> callable_operations() {
  // Keeps the order of the documented list; the grant test pairs answer i with operation i of this
  // vector.
  std::vector<std::string> out;
  for (const auto& op : shell::documented_operations())
    if (op != "event|listen" && op != "event|unlisten" && op != "window|close") out.push_back(op);
  return out;
}

// One window to test as: `label` goes to the driver as `--window`, while `set` only looks up the
// expected grants. The two are separate because several labels can share one set, as both "child"
// windows do.
struct WindowCase {
  std::string label;
  std::string set;
};

class GrantSets : public ::testing::TestWithParam<WindowCase> {};

// Calls every operation of `callable_operations` from one page of the window and compares each
// outcome with the granted list, so a missing grant fails as surely as an excess one.
TEST_P(GrantSets, EachWindowReachesExactlyTheOperationsOfItsSet) {
  const WindowCase& c = GetParam();
  const auto granted_list = shell::operations_granted_to(c.set);
  const std::set<std::string> granted(granted_list.begin(), granted_list.end());
  // With an empty set the loop below would expect nothing but refusals, and a window that can do
  // nothing would pass.
  ASSERT_FALSE(granted.empty());
  json calls = json::array();
  const auto ops = callable_operations();
  for (const auto& op : ops) calls.push_back(json::array({op, quick_args(op)}));
  UserFolders home;
  const auto answers = call_all(home, calls, {"--window", c.label});
  // Stops here on a short run, since the loop indexes `answers` by the position in `ops`.
  ASSERT_EQ(answers.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Only the exact access refusal counts as refused. A resolved answer has no "rejected" and
    // gives null, which differs from that text; a rejection for bad arguments differs too, so both
    // mean that the call got through.
    const bool refused = answers[i].value("rejected", json()) == acl(ops[i]);
    EXPECT_EQ(refused, !granted.contains(ops[i])) << c.label << " " << answers[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, GrantSets,
                         ::testing::Values(WindowCase{"main", "main"},
                                           WindowCase{"meeting-recording-overlay", "overlay"},
                                           WindowCase{"agent-debug", "child"},
                                           WindowCase{"connector-events", "child"}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // dashes go: "agent-debug" becomes "agentdebug". The names must stay
                           // distinct after that.
                           std::string name = info.param.label;
                           std::erase(name, '-');
                           return name;
                         });

TEST(ShellOperations, TheSetsHoldWhatEachWindowNeeds) {
  // Counts by prefix, adding each comparison as 0 or 1. The "|" belongs to the prefix: without it
  // "window" would also count `window_state|restore`.
  const auto count = [](const std::string& set, const std::string& family) {
    std::size_t n = 0;
    for (const auto& op : shell::operations_granted_to(set)) n += op.starts_with(family + "|");
    return n;
  };
  // The window queries and actions: the main window's 31; the overlay's without focus, plus
  // hide, minimize, set position and set size; a page's window without show and dragging,
  // plus close.
  EXPECT_EQ(count("main", "window"), 31u);
  // From the main window's 31: one less for focus and four more give 34. The next line follows the
  // same way, 31 - 2 + 1 = 30.
  EXPECT_EQ(count("overlay", "window"), 34u);
  EXPECT_EQ(count("child", "window"), 30u);
  EXPECT_EQ(count("main", "fs"), 12u);
  EXPECT_EQ(count("overlay", "event"), 4u);
  EXPECT_EQ(count("child", "fs"), 0u);
  EXPECT_EQ(count("child", "webview"), 4u);
  EXPECT_EQ(count("main", "tray"), 11u);
  EXPECT_EQ(count("child", "tray"), 11u);
  EXPECT_EQ(count("overlay", "tray"), 0u);
}

TEST(ShellOperations, ForeignAndOpaqueOriginsAreRefusedEverything) {
  // One call per run: a sandboxed page cannot read its server's answers, so it reports once.
  for (const std::string mode : {"--foreign", "--sandboxed"}) {
    // One operation with no arguments and one that takes a path; with the two modes that makes
    // four driver runs, each with its own home folder.
    for (const std::string op : {"window|title", "fs|exists"}) {
      UserFolders home;
      const DriverRun r = run(home, {op, quick_args(op).dump(), mode});
      // The whole line is compared, so an answer carrying anything besides the refusal fails.
      // Unlike the answers of `call_all`, this one has no "name".
      EXPECT_EQ(r.last(), json({{"rejected", acl(op)}})) << mode << " " << r.stdout_text;
    }
  }
}

TEST(ShellOperations, APageWindowMayCloseItself) {
  UserFolders home;
  const DriverRun r = run(home, {"window|close", "{}", "--window", "agent-debug"});
  EXPECT_EQ(r.status, 0);
  // Closing ends the page that made the call, so success shows as the driver's report of the
  // destroyed window, not as a resolved answer.
  EXPECT_EQ(r.last(), json({{"windowDestroyed", "agent-debug"}})) << r.stdout_text;
  EXPECT_TRUE(r.with("rejected").empty()) << r.stdout_text;
}

// A label is a whole name: one holding a NUL or another control character would be cut or
// read as another window's ("main\0x" as "main", with the main window's grants).
TEST(ShellOperations, PageWindowLabelsAreWholeNamesWithoutControlCharacters) {
  using namespace std::string_literals;
  const std::string refusal =
      "invalid args: `label` must be a non-empty name without `|` or control characters";
  // Each label with whether it must be accepted. The `s` suffix keeps what follows a NUL:
  // "main\0x"s holds six bytes, while the plain literal would become "main" and test another
  // label. The last row shows that spaces and letters beyond ASCII are allowed.
  const std::vector<std::pair<std::string, bool>> labels = {
      {"main\0x"s, false},
      {"meeting-recording-overlay\0"s, false},
      {"line\nbreak", false},
      {"tab\tx", false},
      {"del\x7f", false},
      {"next\xc2\x85line", false},  // U+0085, a C1 control
      {"", false},
      {"pipe|x", false},
      {"caf\xc3\xa9 window", true},
  };
  json calls = json::array();
  for (const auto& [label, ok] : labels)
    calls.push_back(
        json::array({"webview|create_webview_window", {{"label", label}, {"url", "about:blank"}}}));
  // Comes last so that it lists the windows left by all the calls before it.
  calls.push_back(json::array({"webview|get_all_webviews", json::object()}));
  UserFolders home;
  const auto answers = call_all(home, calls, {});
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].second) {
      // Success resolves to null, so the fallback is 1: an answer without "resolved" must not pass
      // as one.
      EXPECT_EQ(answers[i].value("resolved", json(1)), nullptr) << answers[i];
    } else {
      EXPECT_EQ(answers[i].value("rejected", json()), refusal) << answers[i];
    }
  }
  const json windows = answers.back()["resolved"];
  ASSERT_TRUE(windows.is_array()) << answers.back();
  // Compared as sets because the listing order does not matter. A refused label that still opened
  // a window, under its full or a cut name, would show up here as an extra entry.
  EXPECT_EQ(std::set<std::string>(windows.begin(), windows.end()),
            std::set<std::string>({"main", "caf\xc3\xa9 window"}));
}

}  // namespace
