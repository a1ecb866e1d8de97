// The window shell's own page operations through the real shell, called from a page by the
// command driver under Xvfb: which window may call which operation, the file scope, window
// placement and the dialogs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "driver_support.hpp"
#include "shell/operations.hpp"

namespace {

using namespace driver_support;

std::string acl(const std::string& op) {
  return fmt::format("Command {} not allowed by ACL", op);
}

// Arguments that make each operation answer at once without lasting effects beyond its own
// window (a refusal of the arguments counts as an answer: the call got past the access check).
json quick_args(const std::string& op) {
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
  const auto it = ARGS.find(op);
  return it == ARGS.end() ? json::object() : it->second;
}

// Every operation a page calls (listening is page-side), except closing the calling window,
// which ends the page: that one is called on its own.
std::vector<std::string> callable_operations() {
  std::vector<std::string> out;
  for (const auto& op : shell::documented_operations())
    if (op != "event|listen" && op != "event|unlisten" && op != "window|close") out.push_back(op);
  return out;
}

// One call of a table and its expected answer, {"resolved": ..} or {"rejected": ..}; with
// `exact` false only the outcome and the type of its value are checked (a generated id, a
// parser's message).
struct Step {
  std::string op;
  json args;
  json answer;
  bool exact = true;
};

json ok(json value) {
  return json({{"resolved", std::move(value)}});
}
json refused(std::string text) {
  return json({{"rejected", std::move(text)}});
}

// Makes the steps' calls one after another from one page and checks each answer.
void expect_answers(const std::vector<Step>& steps) {
  json calls = json::array();
  for (const auto& step : steps) calls.push_back(json::array({step.op, step.args}));
  Home home;
  const auto answers = call_all(home, calls, {"--timeout", "60"});
  ASSERT_EQ(answers.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    json expected = steps[i].answer;
    expected["name"] = steps[i].op;
    if (steps[i].exact) {
      EXPECT_EQ(answers[i], expected) << i;
      continue;
    }
    const auto outcome = steps[i].answer.begin();
    ASSERT_TRUE(answers[i].contains(outcome.key())) << i << " " << answers[i];
    EXPECT_EQ(answers[i].at(outcome.key()).type(), outcome.value().type()) << i << " " << answers[i];
  }
}

struct WindowCase {
  std::string label;
  std::string set;
};

class GrantSets : public ::testing::TestWithParam<WindowCase> {};

TEST_P(GrantSets, EachWindowReachesExactlyTheOperationsOfItsSet) {
  const WindowCase& c = GetParam();
  const auto granted_list = shell::operations_granted_to(c.set);
  const std::set<std::string> granted(granted_list.begin(), granted_list.end());
  ASSERT_FALSE(granted.empty());
  json calls = json::array();
  const auto ops = callable_operations();
  for (const auto& op : ops) calls.push_back(json::array({op, quick_args(op)}));
  Home home;
  const auto answers = call_all(home, calls, {"--window", c.label, "--timeout", "60"});
  ASSERT_EQ(answers.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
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
                           std::string name = info.param.label;
                           std::erase(name, '-');
                           return name;
                         });

TEST(ShellOperations, TheSetsHoldWhatEachWindowNeeds) {
  const auto count = [](const std::string& set, const std::string& family) {
    std::size_t n = 0;
    for (const auto& op : shell::operations_granted_to(set)) n += op.starts_with(family + "|");
    return n;
  };
  // The window queries and actions: the main window's 31; the overlay's without focus, plus
  // hide, minimize, set position and set size; a page's window without show and dragging,
  // plus close.
  EXPECT_EQ(count("main", "window"), 31u);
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
    for (const std::string op : {"window|title", "fs|exists"}) {
      Home home;
      const DriverRun r = run(home, {op, quick_args(op).dump(), mode, "--timeout", "30"});
      EXPECT_EQ(r.last(), json({{"rejected", acl(op)}})) << mode << " " << r.stdout_text;
    }
  }
}

TEST(ShellOperations, APageWindowMayCloseItself) {
  Home home;
  const DriverRun r = run(home, {"window|close", "{}", "--window", "agent-debug", "--timeout", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.last(), json({{"windowDestroyed", "agent-debug"}})) << r.stdout_text;
  EXPECT_TRUE(r.with("rejected").empty()) << r.stdout_text;
}

// A label is a whole name: one holding a NUL or another control character would be cut or
// read as another window's ("main\0x" as "main", with the main window's grants).
TEST(ShellOperations, PageWindowLabelsAreWholeNamesWithoutControlCharacters) {
  using namespace std::string_literals;
  const std::string refusal =
      "invalid args: `label` must be a non-empty name without `|` or control characters";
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
  calls.push_back(json::array({"webview|get_all_webviews", json::object()}));
  Home home;
  const auto answers = call_all(home, calls, {"--timeout", "60"});
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].second) {
      EXPECT_EQ(answers[i].value("resolved", json(1)), nullptr) << answers[i];
    } else {
      EXPECT_EQ(answers[i].value("rejected", json()), refusal) << answers[i];
    }
  }
  const json windows = answers.back()["resolved"];
  ASSERT_TRUE(windows.is_array()) << answers.back();
  EXPECT_EQ(std::set<std::string>(windows.begin(), windows.end()),
            std::set<std::string>({"main", "caf\xc3\xa9 window"}));
}

TEST(ShellOperations, FileSystemStaysInsideItsScope) {
  Home home;
  const fs::path inside = home.root();
  fs::create_directories(inside);
  fs::create_directories(home.path / "outside");
  fs::create_symlink(home.path / "outside", inside / "door");
  const std::string odd = (inside / "a b ü\nline.txt").string();
  char tmpl[] = "/tmp/tovrane-ops-XXXXXX";
  const fs::path tmp = mkdtemp(tmpl);

  // The program's own scope: its folder, and (through its last pattern) any path.
  const auto answers = call_all(home, json::array({
                                          json::array({"fs|write_file", {{"path", odd}, {"text", "hello ü"}}}),
                                          json::array({"fs|read_text_file", {{"path", odd}}}),
                                          json::array({"fs|write_file", {{"path", (tmp / "x").string()}, {"data", {0, 255}}}}),
                                          json::array({"fs|read_file", {{"path", (tmp / "x").string()}}}),
                                          json::array({"fs|stat", {{"path", (tmp / "x").string()}}}),
                                          json::array({"fs|exists", {{"path", "relative"}}}),
                                      }));
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], json({{"name", "fs|write_file"}, {"resolved", nullptr}}));
  EXPECT_EQ(answers[1]["resolved"], "hello ü");
  EXPECT_EQ(read_file(odd), "hello ü");
  EXPECT_EQ(answers[3]["resolved"], json({0, 255}));
  EXPECT_EQ(answers[4]["resolved"]["size"], 2);
  EXPECT_EQ(answers[5]["rejected"], "forbidden path: relative");

  // A narrowed scope: outside it, and through a link inside it that leads out, is refused.
  const std::string through_door = (inside / "door" / "new.txt").string();
  const std::string beside = (home.path / "beside.txt").string();
  const auto narrowed = call_all(home,
                                 json::array({
                                     json::array({"fs|read_text_file", {{"path", odd}}}),
                                     json::array({"fs|write_file", {{"path", through_door}, {"text", "x"}}}),
                                     json::array({"fs|write_file", {{"path", beside}, {"text", "x"}}}),
                                     json::array({"fs|read_dir", {{"path", (inside / "door").string()}}}),
                                     json::array({"fs|read_file", {{"path", (tmp / "x").string()}}}),
                                 }),
                                 {"--file-scope", "$HOME/.tovrane/**"});
  ASSERT_EQ(narrowed.size(), 5u);
  EXPECT_EQ(narrowed[0]["resolved"], "hello ü");
  EXPECT_EQ(narrowed[1]["rejected"], "forbidden path: " + through_door);
  EXPECT_EQ(narrowed[2]["rejected"], "forbidden path: " + beside);
  EXPECT_EQ(narrowed[3]["rejected"], "forbidden path: " + (inside / "door").string());
  EXPECT_EQ(narrowed[4]["rejected"], "forbidden path: " + (tmp / "x").string());
  EXPECT_FALSE(fs::exists(home.path / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists(beside));
  fs::remove_all(tmp);
}

TEST(ShellOperations, TheOverlayPlacesItselfWithinWhatX11Represents) {
  Home home;
  const auto answers = call_all(home,
                                json::array({
                                    json::array({"window|set_size", {{"width", 320}, {"height", 120}}}),
                                    json::array({"window|set_position", {{"x", 40}, {"y", 50}}}),
                                    json::array({"window|inner_size", json::object()}),
                                    json::array({"window|set_position", {{"x", 100000}, {"y", -100000}}}),
                                    json::array({"window|set_size", {{"width", 1.5}, {"height", 2}}}),
                                    json::array({"window|set_focus", json::object()}),
                                }),
                                {"--window", "meeting-recording-overlay"});
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[2]["resolved"], json({{"width", 320}, {"height", 120}}));
  EXPECT_EQ(answers[3]["resolved"], nullptr);
  EXPECT_EQ(answers[4]["rejected"], "invalid args: `width` must be a whole number within 1..2147483647");
  EXPECT_EQ(answers[5]["rejected"], acl("window|set_focus"));
}

// Runs the driver in the background, answers the dialog titled `title` with `key`, and
// returns the driver's answer line.
json answer_dialog(const Home& home, const std::string& op, const json& args, const std::string& title,
                   const std::string& key) {
  const std::string out_path = (home.path / "driver.out").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string command = fmt::format("HOME='{}' NO_AT_BRIDGE=1 '{}' '{}' '{}' --timeout 90 > '{}' 2>/dev/null",
                                            home.path.string(), driver_path(), op, args.dump(), out_path);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // A dialog may be listed before it can take the focus: tried again until the key is sent.
  const int found = std::system(
      fmt::format("for i in $(seq 80); do timeout 10 xdotool search --onlyvisible --name '^{}$' windowfocus --sync "
                  "key --clearmodifiers {} >/dev/null 2>&1 && exit 0; sleep 1; done; exit 1",
                  title, key)
          .c_str());
  EXPECT_EQ(found, 0) << "no dialog titled " << title;
  int status = 0;
  waitpid(pid, &status, 0);
  DriverRun r;
  for (std::string line; const auto& piece : {read_file(out_path)}) {
    std::size_t start = 0;
    while (start < piece.size()) {
      const auto end = std::min(piece.find('\n', start), piece.size());
      line = piece.substr(start, end - start);
      if (!line.empty() && line[0] == '{') r.lines.push_back(json::parse(line, nullptr, false));
      start = end + 1;
    }
  }
  return r.last();
}

TEST(ShellOperations, DialogsAnswerWithTheUsersChoice) {
  Home home;
  EXPECT_EQ(answer_dialog(home, "dialog|message",
                          {{"message", "Proceed?"}, {"title", "Ops Message"}, {"buttons", "YesNo"}}, "Ops Message",
                          "Return"),
            json({{"resolved", "Yes"}}));
  EXPECT_EQ(answer_dialog(home, "dialog|open", {{"title", "Ops Open"}, {"directory", true}}, "Ops Open", "Escape"),
            json({{"resolved", nullptr}}));
}

// A page makes tray icons, changes and removes them; each bad call is refused with its reason.
// Icons are made whether or not a tray host is there. A fresh program numbers its first
// resource and its first page menu 1.
TEST(ShellOperations, APageTrayIconIsMadeChangedAndRemoved) {
  const json item = {{"kind", "item"}, {"id", "a"}, {"text", "A"}};
  std::vector<Step> steps = {
      {"image|new", {{"width", 2}, {"height", 2}, {"rgba", json(std::vector<int>(16, 9))}}, ok(1)},
      {"menu|new", {{"items", json::array({item, json({{"kind", "separator"}})})}}, ok(1)},
      {"tray|new", {{"id", "t1"}, {"icon", 1}, {"menu", 1}, {"tooltip", "Tip"}, {"title", "Title"}},
       ok({{"rid", 2}, {"id", "t1"}})},
      {"tray|new", {{"id", "t1"}}, refused("a tray icon with id \"t1\" already exists")},
      {"tray|new", {{"menu", 7}}, refused("menu 7 not found")},
      {"tray|new", {{"menu", "one"}}, refused("invalid args: `menu` must be a menu id or null")},
      {"tray|new", {{"icon", 99}}, refused("resource 99 not found")},
      {"tray|new", {{"icon", 2}}, refused("resource 2 not found")},  // an icon, not an image
      {"tray|new", {{"id", ""}}, refused("invalid args: `id` must not be empty")},
      {"tray|new", json::object(), ok({{"rid", 3}, {"id", "tray-icon-1"}})},
      {"tray|get_by_id", {{"id", "t1"}}, ok(2)},
      {"tray|get_by_id", {{"id", "nothing"}}, ok(nullptr)},
      {"tray|set_title", {{"rid", 2}, {"title", "New"}}, ok(nullptr)},
      {"tray|set_tooltip", {{"rid", 2}}, ok(nullptr)},
      {"tray|set_visible", {{"rid", 2}, {"visible", "no"}}, refused("invalid args: `visible` must be a boolean")},
      {"tray|set_visible", {{"rid", 2}, {"visible", false}}, ok(nullptr)},
      {"tray|set_icon", {{"rid", 2}, {"icon", nullptr}}, ok(nullptr)},
      {"tray|set_icon", {{"rid", 2}, {"icon", 1}}, ok(nullptr)},
      {"tray|set_icon", {{"rid", 1}, {"icon", nullptr}}, refused("resource 1 not found")},  // an image
      {"tray|set_menu", {{"rid", 2}, {"menu", 5}}, refused("menu 5 not found")},
      {"tray|set_menu", {{"rid", 2}, {"menu", nullptr}}, ok(nullptr)},
      {"tray|set_menu", {{"rid", 2}, {"menu", 1}}, ok(nullptr)},
      {"tray|set_icon_as_template", {{"rid", 2}, {"asTemplate", true}}, ok(nullptr)},
      {"tray|set_temp_dir_path", {{"rid", 2}, {"path", "/tmp"}}, ok(nullptr)},
      {"tray|set_show_menu_on_left_click", {{"rid", 2}, {"onLeft", true}}, ok(nullptr)},
      {"tray|set_tooltip", {{"rid", 99}, {"tooltip", "x"}}, refused("resource 99 not found")},
      {"tray|remove_by_id", {{"id", "t1"}}, ok(nullptr)},
      {"tray|remove_by_id", {{"id", "t1"}}, ok(nullptr)},
      {"tray|get_by_id", {{"id", "t1"}}, ok(nullptr)},
      {"tray|set_title", {{"rid", 2}, {"title", "x"}}, refused("resource 2 not found")},
      // The id of a removed icon is free again.
      {"tray|new", {{"id", "t1"}}, ok({{"rid", 4}, {"id", "t1"}})},
  };
  // Eight icons per window: two are up, six more fit, the ninth is refused.
  for (int i = 0; i < 6; ++i)
    steps.push_back({"tray|new", {{"id", fmt::format("more-{}", i)}}, ok({{"rid", 0}, {"id", ""}}), false});
  steps.push_back({"tray|new", {{"id", "ninth"}}, refused("too many tray icons (at most 8 per window)")});
  // Closing the resource removes the icon and frees its place.
  steps.push_back({"resources|close", {{"rid", 3}}, ok(nullptr)});
  steps.push_back({"tray|get_by_id", {{"id", "tray-icon-1"}}, ok(nullptr)});
  steps.push_back({"tray|new", {{"id", "ninth"}}, ok({{"rid", 0}, {"id", ""}}), false});
  expect_answers(steps);
}

}  // namespace

// A page builds a menu, changes it item by item and reads it back; each bad change is refused
// with its reason and leaves the menu as it was. A fresh program numbers its first page menu 1.
TEST(ShellOperations, APageMenuIsBuiltChangedAndListed) {
  const auto item = [](const std::string& id, const std::string& text) {
    return json({{"kind", "item"}, {"id", id}, {"text", text}});
  };
  const json m = 1;
  const std::vector<Step> steps = {
      {"menu|new", {{"items", json::array({item("b", "B")})}}, {{"resolved", 1}}},
      {"menu|append", {{"menu", m}, {"items", json::array({json({{"kind", "separator"}}), item("d", "D")})}}, {{"resolved", nullptr}}},
      {"menu|prepend", {{"menu", m}, {"items", json::array({item("a", "A")})}}, {{"resolved", nullptr}}},
      {"menu|insert", {{"menu", m}, {"position", 2}, {"items", json::array({item("c", "C")})}}, {{"resolved", nullptr}}},
      {"menu|append", {{"menu", m}, {"items", json::array({item("a", "again")})}}, {{"rejected", "invalid menu: duplicate item id \"a\""}}},
      {"menu|set_text", {{"menu", m}, {"item", "b"}, {"text", "Bee"}}, {{"resolved", nullptr}}},
      {"menu|set_enabled", {{"menu", m}, {"item", "c"}, {"enabled", false}}, {{"resolved", nullptr}}},
      {"menu|set_checked", {{"menu", m}, {"item", "a"}, {"checked", true}}, {{"resolved", nullptr}}},
      {"menu|set_accelerator", {{"menu", m}, {"item", "b"}, {"accelerator", "CmdOrCtrl+B"}}, {{"resolved", nullptr}}},
      {"menu|set_accelerator", {{"menu", m}, {"item", "c"}, {"accelerator", "Ctrl+"}}, refused(""), false},
      {"menu|set_enabled", {{"menu", m}, {"item", "c"}, {"enabled", "no"}}, {{"rejected", "invalid args: `enabled` must be a boolean"}}},
      {"menu|remove", {{"menu", m}, {"item", "d"}}, {{"resolved", nullptr}}},
      {"menu|remove", {{"menu", m}, {"item", "d"}}, {{"rejected", "item \"d\" not found"}}},
      {"menu|items", {{"menu", 2}}, {{"rejected", "menu 2 not found"}}},
      {"menu|items", {{"menu", m}},
       {{"resolved",
         json::array({{{"kind", "item"}, {"id", "a"}, {"text", "A"}, {"enabled", true}, {"checked", true}},
          {{"kind", "item"}, {"id", "b"}, {"text", "Bee"}, {"enabled", true}, {"accelerator", "CmdOrCtrl+B"}},
          {{"kind", "item"}, {"id", "c"}, {"text", "C"}, {"enabled", false}},
          {{"kind", "separator"}}})}}},
  };
  expect_answers(steps);
}

TEST(ShellOperations, TheDefaultMenuHoldsTheStandardItems) {
  const auto standard = [](const std::string& name, const std::string& text) {
    return json({{"kind", "standard"}, {"name", name}, {"text", text}});
  };
  const json separator = {{"kind", "separator"}};
  expect_answers({
      {"menu|default", json::object(), {{"resolved", 1}}},
      {"menu|items", {{"menu", 1}},
       {{"resolved", json::array({standard("undo", "Undo"), standard("redo", "Redo"), separator,
                                  standard("cut", "Cut"), standard("copy", "Copy"), standard("paste", "Paste"),
                                  standard("select_all", "Select All"), separator,
                                  standard("minimize", "Minimize"), standard("close_window", "Close Window")})}}},
      // A page menu like any other: it takes the page's own items too.
      {"menu|append", {{"menu", 1}, {"items", json::array({{{"kind", "item"}, {"id", "x"}, {"text", "X"}}})}},
       {{"resolved", nullptr}}},
  });
}

TEST(ShellOperations, AMenuItemShowsAnImageOfItsWindow) {
  Home home;
  const std::string file = (home.path / "not-an-image").string();
  const auto items = [](bool icon) {
    json item = {{"kind", "item"}, {"id", "a"}, {"text", "A"}, {"enabled", true}};
    if (icon) item["icon"] = true;
    return json::array({item});
  };
  const json menu = 1;
  const json image = 1;
  expect_answers({
      {"image|new", {{"rgba", {255, 0, 0, 255, 0, 255, 0, 255}}, {"width", 2}, {"height", 1}}, {{"resolved", image}}},
      {"fs|open", {{"path", file}, {"write", true}, {"create", true}}, {{"resolved", 2}}},
      {"menu|new", {{"items", json::array({{{"kind", "item"}, {"id", "a"}, {"text", "A"}}})}}, {{"resolved", menu}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", image}}, {{"resolved", nullptr}}},
      {"menu|items", {{"menu", menu}}, {{"resolved", items(true)}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", nullptr}}, {{"resolved", nullptr}}},
      {"menu|items", {{"menu", menu}}, {{"resolved", items(false)}}},
      // Refused, leaving the item as it was: a resource that is not an image, one the window
      // does not hold, a value that is no rid, an unknown item or menu.
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", 2}}, {{"rejected", "resource 2 not found"}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", 77}}, {{"rejected", "resource 77 not found"}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", "red.png"}},
       {{"rejected", "invalid args: `icon` must be an image rid or null"}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", -1}},
       {{"rejected", "invalid args: `icon` must be an image rid or null"}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "b"}, {"icon", image}}, {{"rejected", "item \"b\" not found"}}},
      {"menu|set_icon", {{"menu", 5}, {"item", "a"}, {"icon", image}}, {{"rejected", "menu 5 not found"}}},
      {"menu|items", {{"menu", menu}}, {{"resolved", items(false)}}},
  });
}

// The driver's window starts without a menu bar.
TEST(ShellOperations, APageMenuIsInstalledOnlyWhereItCanGo) {
  const json menu = 1;
  std::vector<Step> steps = {
      {"menu|set_as_window_menu", {{"menu", 7}}, {{"rejected", "menu 7 not found"}}},
      {"menu|set_as_app_menu", json::object(), {{"rejected", "invalid args: `menu` must be a menu id"}}},
      {"menu|new", {{"items", json::array({{{"kind", "item"}, {"id", "a"}, {"text", "A"}}})}}, {{"resolved", menu}}},
      {"menu|set_as_help_menu", {{"menu", menu}}, {{"rejected", "the window has no menu bar"}}},
      {"menu|set_as_app_menu", {{"menu", menu}}, {{"resolved", nullptr}}},
      {"menu|set_as_help_menu", {{"menu", menu}}, {{"rejected", "the window has no menu bar"}}},
      {"menu|set_as_window_menu", {{"menu", menu}}, {{"resolved", nullptr}}},
      {"menu|set_as_help_menu", {{"menu", menu}}, {{"rejected", "the window's menu bar has no Help menu"}}},
      // The bar follows the menu; a menu of the standard items makes a bar as well.
      {"menu|set_text", {{"menu", menu}, {"item", "a"}, {"text", "Aa"}}, {{"resolved", nullptr}}},
      {"menu|default", json::object(), {{"resolved", 2}}},
      {"menu|set_as_app_menu", {{"menu", 2}}, {{"resolved", nullptr}}},
      {"menu|remove", {{"menu", menu}, {"item", "a"}}, {{"resolved", nullptr}}},
      {"menu|set_as_window_menu", {{"menu", menu}}, {{"resolved", nullptr}}},
  };
  // 32 newer menus drop the installed one; the window keeps the bar it showed.
  for (int id = 3; id <= 34; ++id) steps.push_back({"menu|default", json::object(), {{"resolved", id}}});
  steps.push_back({"menu|items", {{"menu", menu}}, {{"rejected", "menu 1 not found"}}});
  steps.push_back({"menu|set_as_help_menu", {{"menu", 34}}, {{"rejected", "the window's menu bar has no Help menu"}}});
  expect_answers(steps);
}
