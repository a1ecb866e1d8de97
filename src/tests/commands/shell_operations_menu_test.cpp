// The window shell's page menus through the real shell, called from a page by the command
// driver under Xvfb: built, changed, listed, shown with images and installed where they can go.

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

// A page builds a menu, changes it item by item and reads it back; each bad change is refused
// with its reason and leaves the menu as it was. A fresh program numbers its first page menu 1.
TEST(ShellOperations, APageMenuIsBuiltChangedAndListed) {
  const auto item = [](const std::string& id, const std::string& text) {
    return json({{"kind", "item"}, {"id", id}, {"text", text}});
  };
  const json m = 1;
  const std::vector<Step> steps = {
      {"menu|new", {{"items", json::array({item("b", "B")})}}, {{"resolved", 1}}},
      {"menu|append",
       {{"menu", m}, {"items", json::array({json({{"kind", "separator"}}), item("d", "D")})}},
       {{"resolved", nullptr}}},
      {"menu|prepend", {{"menu", m}, {"items", json::array({item("a", "A")})}}, {{"resolved", nullptr}}},
      {"menu|insert",
       {{"menu", m}, {"position", 2}, {"items", json::array({item("c", "C")})}},
       {{"resolved", nullptr}}},
      {"menu|append",
       {{"menu", m}, {"items", json::array({item("a", "again")})}},
       {{"rejected", "invalid menu: duplicate item id \"a\""}}},
      {"menu|set_text", {{"menu", m}, {"item", "b"}, {"text", "Bee"}}, {{"resolved", nullptr}}},
      {"menu|set_enabled", {{"menu", m}, {"item", "c"}, {"enabled", false}}, {{"resolved", nullptr}}},
      {"menu|set_checked", {{"menu", m}, {"item", "a"}, {"checked", true}}, {{"resolved", nullptr}}},
      {"menu|set_accelerator",
       {{"menu", m}, {"item", "b"}, {"accelerator", "CmdOrCtrl+B"}},
       {{"resolved", nullptr}}},
      {"menu|set_accelerator", {{"menu", m}, {"item", "c"}, {"accelerator", "Ctrl+"}}, refused(""), false},
      {"menu|set_enabled",
       {{"menu", m}, {"item", "c"}, {"enabled", "no"}},
       {{"rejected", "invalid args: `enabled` must be a boolean"}}},
      {"menu|remove", {{"menu", m}, {"item", "d"}}, {{"resolved", nullptr}}},
      {"menu|remove", {{"menu", m}, {"item", "d"}}, {{"rejected", "item \"d\" not found"}}},
      {"menu|items", {{"menu", 2}}, {{"rejected", "menu 2 not found"}}},
      {"menu|items",
       {{"menu", m}},
       {{"resolved",
         json::array({{{"kind", "item"}, {"id", "a"}, {"text", "A"}, {"enabled", true}, {"checked", true}},
                      {{"kind", "item"},
                       {"id", "b"},
                       {"text", "Bee"},
                       {"enabled", true},
                       {"accelerator", "CmdOrCtrl+B"}},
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
      {"menu|items",
       {{"menu", 1}},
       {{"resolved",
         json::array({standard("undo", "Undo"), standard("redo", "Redo"), separator, standard("cut", "Cut"),
                      standard("copy", "Copy"), standard("paste", "Paste"),
                      standard("select_all", "Select All"), separator, standard("minimize", "Minimize"),
                      standard("close_window", "Close Window")})}}},
      // A page menu like any other: it takes the page's own items too.
      {"menu|append",
       {{"menu", 1}, {"items", json::array({{{"kind", "item"}, {"id", "x"}, {"text", "X"}}})}},
       {{"resolved", nullptr}}},
  });
}

TEST(ShellOperations, AMenuItemShowsAnImageOfItsWindow) {
  UserFolders home;
  const std::string file = (home.home() / "not-an-image").string();
  const auto items = [](bool icon) {
    json item = {{"kind", "item"}, {"id", "a"}, {"text", "A"}, {"enabled", true}};
    if (icon) item["icon"] = true;
    return json::array({item});
  };
  const json menu = 1;
  const json image = 1;
  expect_answers({
      {"image|new",
       {{"rgba", {255, 0, 0, 255, 0, 255, 0, 255}}, {"width", 2}, {"height", 1}},
       {{"resolved", image}}},
      {"fs|open", {{"path", file}, {"write", true}, {"create", true}}, {{"resolved", 2}}},
      {"menu|new",
       {{"items", json::array({{{"kind", "item"}, {"id", "a"}, {"text", "A"}}})}},
       {{"resolved", menu}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", image}}, {{"resolved", nullptr}}},
      {"menu|items", {{"menu", menu}}, {{"resolved", items(true)}}},
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", nullptr}}, {{"resolved", nullptr}}},
      {"menu|items", {{"menu", menu}}, {{"resolved", items(false)}}},
      // Refused, leaving the item as it was: a resource that is not an image, one the window
      // does not hold, a value that is no rid, an unknown item or menu.
      {"menu|set_icon", {{"menu", menu}, {"item", "a"}, {"icon", 2}}, {{"rejected", "resource 2 not found"}}},
      {"menu|set_icon",
       {{"menu", menu}, {"item", "a"}, {"icon", 77}},
       {{"rejected", "resource 77 not found"}}},
      {"menu|set_icon",
       {{"menu", menu}, {"item", "a"}, {"icon", "red.png"}},
       {{"rejected", "invalid args: `icon` must be an image rid or null"}}},
      {"menu|set_icon",
       {{"menu", menu}, {"item", "a"}, {"icon", -1}},
       {{"rejected", "invalid args: `icon` must be an image rid or null"}}},
      {"menu|set_icon",
       {{"menu", menu}, {"item", "b"}, {"icon", image}},
       {{"rejected", "item \"b\" not found"}}},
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
      {"menu|new",
       {{"items", json::array({{{"kind", "item"}, {"id", "a"}, {"text", "A"}}})}},
       {{"resolved", menu}}},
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
  steps.push_back(
      {"menu|set_as_help_menu", {{"menu", 34}}, {{"rejected", "the window's menu bar has no Help menu"}}});
  expect_answers(steps);
}

}  // namespace
