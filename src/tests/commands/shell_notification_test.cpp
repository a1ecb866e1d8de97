// The pages' notification operations through the real shell, against a real notification server
// (dunst) on a session bus of the test's own: what the server got, what the page gets back, and
// an action chosen on the server reaching the page. A server without actions, which dunst cannot
// be, is python-dbusmock's notification server.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "driver_support.hpp"
#include "private_session_bus.hpp"

namespace {

using namespace driver_support;
using namespace std::chrono_literals;

// The standard output of a command, or nullopt when it fails.
std::optional<std::string> output_of(const std::vector<std::string>& args) {
  // argv_of takes a modifiable list and stores pointers into its strings, so the copy has to
  // outlive the spawn call.
  std::vector<std::string> copy = args;
  auto argv = private_session_bus::argv_of(copy);
  g_autofree gchar* out = nullptr;
  gint status = 0;
  // A true result from g_spawn_sync only means that the command ran. The wait status is checked as
  // well, so a non-zero exit or death by a signal also gives nullopt.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                    nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr))
    return std::nullopt;
  return std::string(out ? out : "");
}

// Only builds the gdbus command line; output_of runs it. The method and its arguments go last,
// because gdbus takes what follows the method name as the arguments of the call.
std::vector<std::string> mock_call(const std::string& address, std::vector<std::string> method_and_args) {
  std::vector<std::string> args = {"gdbus",         "call",
                                   "--address",     address,
                                   "--dest",        "org.freedesktop.Notifications",
                                   "--object-path", "/org/freedesktop/Notifications",
                                   "--method"};
  args.insert(args.end(), method_and_args.begin(), method_and_args.end());
  return args;
}

// dunst, with no settings of its own (it does not list body-markup then). Its first
// notification is number 2.
struct Dunst {
  // No service files are given, so the bus cannot start a notification server on demand: the name
  // gets an owner only when the dunst started below claims it. As a member, the bus is up before
  // the constructor body runs and stops dunst when it is destroyed.
  private_session_bus::PrivateSessionBus bus{{}};
  Dunst() {
    bus.start({"dunst", "-config", "/dev/null"}, "");
    // Starting dunst returns before it has claimed its name. Without this wait a page's first call
    // could find no server.
    EXPECT_TRUE(test_support::wait_until([&] { return bus.has_owner("org.freedesktop.Notifications"); }));
  }
  std::vector<std::string> env() const { return {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}; }
  // A call of dunst's own interface, as gdbus prints its answer.
  std::string call(std::vector<std::string> method_and_args) const {
    // The list must hold at least the method name, which is completed here:
    // NotificationListHistory becomes org.dunstproject.cmd0.NotificationListHistory. The list is
    // taken by value, so the caller's stays as it was. A failed call gives an empty string.
    method_and_args[0] = "org.dunstproject.cmd0." + method_and_args[0];
    return output_of(mock_call(bus.address(), method_and_args)).value_or("");
  }
};

// Works like Dunst, but the test picks the capabilities the server announces. They reach the
// mock's template as JSON, for example {"capabilities":"body"}.
struct MockServer {
  private_session_bus::PrivateSessionBus bus{{}};
  explicit MockServer(const std::string& capabilities) {
    bus.start({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
               json({{"capabilities", capabilities}}).dump()},
              "");
    EXPECT_TRUE(test_support::wait_until([&] { return bus.has_owner("org.freedesktop.Notifications"); }));
  }
  std::vector<std::string> env() const { return {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}; }
};

TEST(Notifications, ShownListedAndClosed) {
  Dunst server;
  UserFolders home;
  // The whole list is built before any answer is known, so the numbers in it are worked out ahead:
  // the first notify gets 2 and the batch gets 3 and 4. Later calls then close 2 and cancel 3. The
  // active list is asked for before that, so it still shows all three.
  const json calls = json::array({
      json::array({"notification|is_permission_granted", json::object()}),
      json::array({"notification|permission_state", json::object()}),
      json::array({"notification|check_permissions", json::object()}),
      json::array({"notification|notify", {{"title", "a <b> & c"}, {"body", "line\n\"two\""}}}),
      json::array(
          {"notification|batch", {{"notifications", json::array({{{"title", "one"}}, {{"title", "two"}}})}}}),
      json::array({"notification|get_active", json::object()}),
      json::array({"notification|remove_active", {{"notifications", json::array({2})}}}),
      json::array({"notification|get_pending", json::object()}),
      json::array({"notification|cancel", {{"notifications", json::array({3})}}}),
      json::array({"notification|list_channels", json::object()}),
      json::array({"notification|create_channel", {{"id", "x"}}}),
      json::array({"notification|notify", {{"title", "t"}, {"actionTypeId", "nothing"}}}),
      json::array({"notification|batch", {{"notifications", json::array({{{"body", "no title"}}})}}}),
      json::array({"notification|register_listener", {{"event", "actionPerformed"}}}),
  });
  const auto answers = call_all(home, calls, {}, server.env());
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[0]["resolved"], true);
  EXPECT_EQ(answers[1]["resolved"], "granted");
  EXPECT_EQ(answers[2]["resolved"], json({{"display", "granted"}}));
  EXPECT_EQ(answers[3]["resolved"], 2);
  EXPECT_EQ(answers[4]["resolved"], json({3, 4}));
  EXPECT_EQ(answers[5]["resolved"], json::parse(R"([{"id":2,"title":"a <b> & c","body":"line\n\"two\""},
                                                     {"id":3,"title":"one","body":""},
                                                     {"id":4,"title":"two","body":""}])"));
  EXPECT_EQ(answers[6]["resolved"], nullptr);
  EXPECT_EQ(answers[7]["resolved"], json::array());
  EXPECT_EQ(answers[8]["resolved"], nullptr);
  EXPECT_EQ(answers[9]["resolved"], json::array());
  EXPECT_EQ(answers[10]["rejected"], "notification channels do not exist on Linux");
  EXPECT_EQ(answers[11]["rejected"], "action type nothing is not registered");
  EXPECT_EQ(answers[12]["rejected"], "invalid args: missing `title`");
  EXPECT_EQ(answers[13]["resolved"], nullptr);

  // The closed one is in dunst's history, as it arrived: summary and body as given (plain text
  // to a server without body markup). The others are still shown.
  const std::string closed = server.call({"NotificationListHistory"});
  // gdbus prints the answer as GVariant text, in which a line break appears as a backslash and an
  // n. That is why the expected body has an escaped backslash while the quotes around two are
  // plain.
  EXPECT_NE(closed.find("'summary': <'a <b> & c'>"), std::string::npos) << closed;
  EXPECT_NE(closed.find("'body': <'line\\n\"two\"'>"), std::string::npos) << closed;
  EXPECT_NE(closed.find("'id': <2>"), std::string::npos) << closed;
  // Cancelling 3 was answered with null but did not close it, or it would be in the history beside
  // 2.
  EXPECT_EQ(closed.find("'id': <3>"), std::string::npos) << closed;
}

TEST(Notifications, WithoutAServerPermissionIsDeniedAndNothingShows) {
  // The bus runs, but nothing on it owns the notification name or can be started for it.
  private_session_bus::PrivateSessionBus bus({});
  UserFolders home;
  const json calls = json::array({
      json::array({"notification|is_permission_granted", json::object()}),
      json::array({"notification|request_permission", json::object()}),
      json::array({"notification|notify", {{"title", "t"}}}),
  });
  const auto answers = call_all(home, calls, {}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[0]["resolved"], false);
  EXPECT_EQ(answers[1]["resolved"], "denied");
  // Only the start of the message is compared, not the cause that follows. An answer without a
  // rejection reads as an empty string and fails the check with the answer printed.
  EXPECT_TRUE(answers[2].value("rejected", "").starts_with("failed to show notification: ")) << answers[2];
}

TEST(Notifications, ActionsNeedAServerThatOffersThem) {
  // The server announces body and no actions. Registering the action type is still answered with
  // null; it is the notification using that type that is refused.
  MockServer server("body");
  UserFolders home;
  const json calls = json::array({
      json::array(
          {"notification|register_action_types",
           {{"types", json::array({{{"id", "reply"},
                                    {"actions", json::array({{{"id", "open"}, {"title", "Open"}}})}}})}}}),
      json::array({"notification|notify", {{"title", "t"}, {"actionTypeId", "reply"}}}),
  });
  const auto answers = call_all(home, calls, {}, server.env());
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[0]["resolved"], nullptr);
  EXPECT_EQ(answers[1]["rejected"],
            "failed to show notification: the notification server does not offer actions");
}

// The page shows a notification with an action, then waits in a message dialog; the server
// reports the action chosen; the page hears it; the dialog is answered.
TEST(Notifications, AChosenActionReachesThePage) {
  Dunst server;
  UserFolders home;
  // The driver's output goes to a file that the test reads again and again while the driver is
  // still running.
  const fs::path out = home.home() / "driver.out";
  const json calls = json::array({
      json::array(
          {"notification|register_action_types",
           {{"types", json::array({{{"id", "reply"},
                                    {"actions", json::array({{{"id", "open"}, {"title", "Open"}}})}}})}}}),
      json::array({"notification|notify", {{"title", "t"}, {"actionTypeId", "reply"}}}),
      json::array({"dialog|message", {{"message", "wait"}, {"title", "Ops Notification Sync"}}}),
  });
  // The driver runs in a child process, because the test has to act on the server while the page
  // is still waiting in its dialog.
  const pid_t pid = fork();
  if (pid == 0) {
    // Each value stands between single quotes for the shell, the JSON of the calls included, so
    // none of them may contain a single quote.
    const std::string command = fmt::format(
        "HOME='{}' NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS='{}' '{}' --calls '{}' > '{}' "
        "2>/dev/null",
        home.home().string(), server.bus.address(), driver_path(), calls.dump(), out.string());
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only when the shell could not be started. Leaving with _exit keeps the child from
    // running the test program's own exit handlers.
    _exit(127);
  }
  const auto has = [&](const std::string& text) { return read_file(out).find(text) != std::string::npos; };
  // The answer with number 2 shows that the notification was accepted, so there is one to choose
  // an action on.
  EXPECT_TRUE(test_support::wait_until([&] { return has(R"("name":"notification|notify","resolved":2)"); }))
      << read_file(out);
  // The one shown; its only action is what a click on it chooses.
  server.call({"NotificationAction", "uint32 0"});
  // The dialog is the page's last call and keeps it waiting, so the event has to be seen before
  // the dialog is answered.
  EXPECT_TRUE(test_support::wait_until([&] { return has("notification-action"); })) << read_file(out);
  // Tried again until it succeeds, since xdotool fails as long as no visible window has exactly
  // this title.
  EXPECT_TRUE(test_support::wait_until([&] {
    return std::system(
               "xdotool search --onlyvisible --name '^Ops Notification Sync$' windowfocus --sync key "
               "--clearmodifiers Return >/dev/null 2>&1") == 0;
  }));
  int status = 0;
  // Reaps the child. The shell has ended by then, so the final check no longer races with the
  // driver's writing.
  waitpid(pid, &status, 0);
  // The payload must name both the chosen action, open, and the notification it belongs to, 2.
  EXPECT_TRUE(has(R"({"event":"notification-action","payload":{"actionId":"open","id":2}})"))
      << read_file(out);
}

}  // namespace
