// The window shell's own page operations through the real shell, called from a page by the
// command driver under Xvfb: the file scope, window placement, the dialogs and tray icons.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shell_operations_support.hpp"
#include "support/wait_until.hpp"
#include "shell/operations.hpp"

namespace {

using namespace shell_operations_test;

TEST(ShellOperations, FileSystemStaysInsideItsScope) {
  UserFolders home;
  const fs::path inside = home.app_root();
  fs::create_directories(inside);
  fs::create_directories(home.home() / "outside");
  fs::create_symlink(home.home() / "outside", inside / "door");
  const std::string odd = (inside / "a b ü\nline.txt").string();
  const test_support::TempDir tmp_dir("tovrane-ops");
  const fs::path tmp = tmp_dir.path();

  // The program's own scope: its folder, and (through its last pattern) any path.
  const auto answers =
      call_all(home, json::array({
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
  const std::string beside = (home.home() / "beside.txt").string();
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
  EXPECT_FALSE(fs::exists(home.home() / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists(beside));
}

TEST(ShellOperations, TheOverlayPlacesItselfWithinWhatX11Represents) {
  UserFolders home;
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

// How long a dialog and its driver may take before the test concludes they hang.
const long HANG_GUARD_S = std::chrono::duration_cast<std::chrono::seconds>(test_support::HANG_GUARD).count();

// Runs the driver in the background, answers the dialog titled `title` with `key`, and
// returns the driver's answer line.
json answer_dialog(const UserFolders& home, const std::string& op, const json& args, const std::string& title,
                   const std::string& key) {
  const std::string out_path = (home.home() / "driver.out").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string command =
        fmt::format("HOME='{}' NO_AT_BRIDGE=1 '{}' '{}' '{}' --timeout {} > '{}' 2>/dev/null",
                    home.home().string(), driver_path(), op, args.dump(), HANG_GUARD_S, out_path);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // A dialog may be listed before it can take the focus: tried again until the key is sent, for
  // as long as the hang guard (a loaded machine may take long to show a file chooser).
  const int found = std::system(
      fmt::format("end=$(($(date +%s) + {})); until timeout 10 xdotool search --onlyvisible --name '^{}$' "
                  "windowfocus --sync key --clearmodifiers {} >/dev/null 2>&1; do "
                  "[ \"$(date +%s)\" -lt \"$end\" ] || exit 1; sleep 1; done",
                  HANG_GUARD_S, title, key)
          .c_str());
  EXPECT_EQ(found, 0) << "no dialog titled " << title;
  int status = 0;
  waitpid(pid, &status, 0);
  DriverRun r;
  r.add_output(read_file(out_path));
  return r.last();
}

TEST(ShellOperations, DialogsAnswerWithTheUsersChoice) {
  UserFolders home;
  EXPECT_EQ(answer_dialog(home, "dialog|message",
                          {{"message", "Proceed?"}, {"title", "Ops Message"}, {"buttons", "YesNo"}},
                          "Ops Message", "Return"),
            json({{"resolved", "Yes"}}));
  EXPECT_EQ(
      answer_dialog(home, "dialog|open", {{"title", "Ops Open"}, {"directory", true}}, "Ops Open", "Escape"),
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
      {"tray|new",
       {{"id", "t1"}, {"icon", 1}, {"menu", 1}, {"tooltip", "Tip"}, {"title", "Title"}},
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
      {"tray|set_visible",
       {{"rid", 2}, {"visible", "no"}},
       refused("invalid args: `visible` must be a boolean")},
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
