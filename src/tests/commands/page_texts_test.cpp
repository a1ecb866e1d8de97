// Every text a page sends is bounded before anything is done with it, in the program's commands
// and the shell's operations alike, and a refusal never shows more of it than its first bytes:
// calls made from a page through the command driver, with texts made in the page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/page_limits.hpp"
#include "shell_operations_support.hpp"

namespace {

using namespace shell_operations_test;

// The text of `n` bytes "q", made in the page.
json qs(std::size_t n) {
  return json({{"__text", json::array({"q", n})}});
}

std::string command_refusal(const std::string& key, const std::string& command, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string longer(std::size_t size, std::size_t max) {
  return fmt::format("invalid length {}, expected a string of at most {} bytes", size, max);
}

TEST(PageTexts, EveryTextIsBoundedAndNoRefusalShowsMoreThanItsPrefix) {
  const std::string q64 = std::string(64, 'q') + "…";
  const std::size_t path = shell::MAX_PATH_BYTES;
  const std::size_t url = shell::MAX_URL_BYTES;
  const std::size_t id = shell::MAX_ID_BYTES;
  const std::vector<Step> steps = {
      // A path of the system's largest size is taken as any path is (it does not exist)...
      {"check_custom_telegram_path",
       {{"path", qs(path)}},
       ok({{"installed", false},
           {"has_session", false},
           {"accounts", json::array()},
           {"data_path",
            std::string(path, 'q') + "\nPath does not exist, please check if the path is correct"},
           {"is_app_store_version", nullptr}})},
      // ...a longer one is refused by its length alone, however long.
      {"check_custom_telegram_path",
       {{"path", qs(path + 1)}},
       refused(command_refusal("path", "check_custom_telegram_path", longer(path + 1, path)))},
      {"check_custom_telegram_path",
       {{"path", qs(60u << 20)}},
       refused(command_refusal("path", "check_custom_telegram_path", longer(60u << 20, path)))},
      {"open_url_custom",
       {{"url", qs(20u << 20)}},
       refused(command_refusal("url", "open_url_custom", longer(20u << 20, url)))},
      {"file_exists_custom",
       {{"path", qs(path + 1)}},
       refused(command_refusal("path", "file_exists_custom", longer(path + 1, path)))},
      {"save_token",
       {{"token", qs(shell::MAX_TEXT_BYTES + 1)}},
       refused(
           command_refusal("token", "save_token", longer(shell::MAX_TEXT_BYTES + 1, shell::MAX_TEXT_BYTES)))},
      {"send_notification",
       {{"title", "t"},
        {"body", "b"},
        {"requestPermission", false},
        {"data", {{"k", qs(shell::MAX_TEXT_BYTES + 1)}}}},
       refused(command_refusal("data", "send_notification",
                               longer(shell::MAX_TEXT_BYTES + 1, shell::MAX_TEXT_BYTES)))},
      {"list_workspace_artifacts",
       {{"chatId", "c"}, {"executionIds", json::array({qs(id + 1)})}},
       refused(command_refusal("executionIds", "list_workspace_artifacts", longer(id + 1, id)))},
      {"start_native_meeting_recording",
       {{"chatId", "c"}, {"recordingId", "r"}, {"system", false}, {"recovery", {{"note", qs(1u << 20)}}}},
       refused(command_refusal("recovery", "start_native_meeting_recording",
                               "invalid length: its texts and keys hold more than 262144 bytes"))},
      // The shell's operations.
      {"menu|new",
       {{"items", json::array({{{"kind", qs(60u << 20)}}})}},
       refused("invalid menu: unknown kind \"" + q64 + "\" of item 0")},
      {"menu|new",
       {{"items", json::array({{{"kind", "item"}, {"id", qs(id + 1)}, {"text", "t"}}})}},
       refused("invalid menu: the `id` of item 0 is longer than 1024 bytes")},
      {"notification|register_action_types",
       {{"types", json::array({{{"id", qs(20u << 20)}, {"actions", json::array()}}})}},
       refused(shell::text_too_long("id", id))},
      {"tray|get_by_id", {{"id", qs(id + 1)}}, refused(shell::text_too_long("id", id))},
      {"path|resolve_directory", {{"directory", qs(id + 1)}}, refused(shell::text_too_long("directory", id))},
      {"dialog|message", {{"message", "m"}, {"kind", qs(id + 1)}}, refused(shell::text_too_long("kind", id))},
      // A name no one is granted is shown by its first 64 bytes.
      {std::string(256, 'q'), json::object(), refused("Command " + q64 + " not allowed by ACL")},
      // The page still works.
      {"get_host_os", json::object(), ok("linux")},
  };
  expect_answers(steps);
}

}  // namespace
