// The file commands that talk to the desktop, through the command driver under Xvfb on a
// private session bus: URLs opened by a handler registered under a test XDG_DATA_HOME, no
// child left as a zombie, the clipboard read back with xclip, the reveal reaching a mock
// org.freedesktop.FileManager1, and the folder picker shown and cancelled with Escape.

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "tests/commands/driver_support.hpp"
#include "tests/commands/private_session_bus.hpp"
#include "tests/commands/url_handler.hpp"

namespace {

using namespace driver_support;
using private_session_bus::PrivateSessionBus;
using test_support::wait_until;
using url_handler::register_handler;
using namespace std::chrono_literals;

// The number of URL opens that the first test queues ahead of its other calls. It doubles as an
// index: answers 0 to 19 belong to the URLs, so `got[URL_CALLS]` is answer 20, the first clipboard
// call. A call inserted between them would shift the answers that follow.
constexpr int URL_CALLS = 20;

// A file that does not exist yet gives an empty list, because the stream fails to open and the
// loop body does not run. The waits below rely on this when they poll a log before its first line
// is written. A last line without a newline is returned too.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The driver's answer lines so far.
std::vector<json> answers(const fs::path& out) {
  std::vector<json> found;
  for (const auto& line : lines_of(out)) {
    // Lines that do not start like a JSON object are passed over, so other output in the same file
    // does not disturb the count.
    if (line.empty() || line[0] != '{') continue;
    // With exceptions turned off, text that does not parse becomes a discarded value, for which
    // `is_object()` is false. A line caught half written, such as `{"name": "open`, is left out of
    // this poll and counted by a later one.
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("name")) found.push_back(parsed);
  }
  return found;
}

// Children of `parent` that ended and were never reaped.
int zombies_of(pid_t parent) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // A process that goes away between the listing and this read leaves `stat` empty; no
    // parenthesis is then found and the entry is skipped.
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in parentheses and may itself hold spaces or a `)`, so the fields
    // are located from the last `)`. In `1234 (xdg open) Z 1200` that is index 14, and scanning
    // from index 16 gives state `Z` and parent 1200.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent && state == 'Z')
      ++count;
  }
  return count;
}

// Runs a command line whose first element is the program, so `args` must not be empty. Only
// standard output is returned and the exit status is not looked at; a tool that cannot be run
// gives its error as the text, which then shows up in the failed comparison.
std::string run_tool(std::vector<std::string> args, const process::Environment& env) {
  process::SpawnOptions options;
  options.program = args.front();
  options.args.assign(args.begin() + 1, args.end());
  options.env = env;
  options.out = process::Stdio::pipe;
  options.err = process::Stdio::pipe;
  auto run = process::run(options, 20s);
  if (!run) return "cannot run: " + run.error();
  return run->out;
}

json show_items_calls(const std::string& address) {
  // The message bus flag makes GIO register with the bus daemon while connecting; without it the
  // connection would have no bus name and could not call another service.
  g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return "no bus";
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.DBus.Mock",
      "GetMethodCalls", g_variant_new("(s)", "ShowItems"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (reply == nullptr) return "no reply";
  json calls = json::array();
  g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    g_autoptr(GVariant) call = g_variant_get_child_value(list, i);
    // Only the second member of each log entry, the list of arguments, is used.
    g_autoptr(GVariant) args = g_variant_get_child_value(call, 1);
    json one = json::array();
    for (gsize j = 0; j < g_variant_n_children(args); ++j) {
      g_autoptr(GVariant) boxed = g_variant_get_child_value(args, j);
      // The arguments have different types, so each one arrives wrapped in a variant and has to be
      // unwrapped before its type can be tested.
      g_autoptr(GVariant) value = g_variant_get_variant(boxed);
      // Two shapes are enough for `ShowItems`: a plain string, or else an array of strings. An
      // argument of another type would need its own branch, since the `else` reads the children as
      // strings.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        one.push_back(g_variant_get_string(value, nullptr));
      } else {
        json uris = json::array();
        for (gsize k = 0; k < g_variant_n_children(value); ++k) {
          g_autoptr(GVariant) uri = g_variant_get_child_value(value, k);
          uris.push_back(g_variant_get_string(uri, nullptr));
        }
        one.push_back(uris);
      }
    }
    calls.push_back(one);
  }
  return calls;
}

// Starts from the test's own environment so that the X display is still found, then redirects
// whatever would reach the real user's folders or session bus. The region is unset so that a value
// on the machine running the tests cannot change the result. The X tools are run with the same
// environment.
process::Environment driver_env(const UserFolders& home, const fs::path& data_home,
                                const std::string& bus_address) {
  auto env = process::Environment::inherit();
  env.set("HOME", home.home().string());
  env.set("NO_AT_BRIDGE", "1");
  env.set("XDG_DATA_HOME", data_home.string());
  env.set("XDG_CONFIG_HOME", (home.home() / "config").string());
  env.set("DBUS_SESSION_BUS_ADDRESS", bus_address);
  env.unset("TOVRANE_REGION");
  return env;
}

// The driver started in the background with `calls`, its answer lines read from a file as
// they come; stopped (and reaped) with the object.
class RunningDriver {
 public:
  RunningDriver(const json& calls, const process::Environment& env, const fs::path& cwd, const fs::path& out)
      : out_path_(out) {
    // The descriptor has to stay open until `spawn` has handed it to the child, which is why it is
    // a local of the constructor and not a temporary. Truncating matters too: answers left from an
    // earlier run would be counted.
    sys::UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    process::SpawnOptions options;
    options.program = driver_path();
    options.args = {"--calls", calls.dump()};
    options.env = env;
    options.cwd = cwd.string();
    options.out = process::Stdio::fd;
    options.out_fd = file.get();
    auto started = process::spawn(options);
    // A constructor cannot use the fatal `ASSERT` macros, as they return from the function. After
    // a failed start `child_` stays as it was default constructed, and the destructor checks the
    // pid for that case.
    EXPECT_TRUE(started) << started.error();
    if (started) child_ = std::move(*started);
  }
  ~RunningDriver() {
    if (child_.pid() <= 0) return;
    // The driver gets ten seconds to finish by itself and is ended only if the wait succeeded
    // without seeing an exit. This matters after a failed assertion, when the picker may still be
    // open and would keep the driver running.
    if (auto ended = child_.wait_for(10s); ended && !*ended) {
      (void)child_.end({});
    }
  }
  pid_t pid() const { return child_.pid(); }
  // Reads and parses the file again on each call, so the result grows between polls while the
  // order of the answers stays that of the file.
  std::vector<json> answered() const { return answers(out_path_); }
  std::string output() const { return read_file(out_path_); }

 private:
  fs::path out_path_;
  process::Child child_;
};

// The folder picker's dialog on the display (GTK gives it the window role
// "GtkFileChooserDialog"), focused; empty when none is shown.
std::string focused_picker(const process::Environment& env) {
  std::string dialog;
  const bool shown = wait_until(
      [&] {
        // The search prints one window id per line for the visible windows of the application's
        // class, which can include the main window, so each one is then asked for its role. No
        // match leaves nothing to loop over and the wait goes on.
        std::istringstream windows(
            run_tool({"xdotool", "search", "--onlyvisible", "--class", "com.tovrane.app"}, env));
        for (std::string window; std::getline(windows, window);) {
          if (run_tool({"xprop", "-id", window, "WM_WINDOW_ROLE"}, env).find("\"GtkFileChooserDialog\"") !=
              std::string::npos) {
            dialog = window;
            return true;
          }
        }
        return false;
      },
      30s);
  if (!shown) return {};
  // The later key press names no window and goes to whichever has the focus, so the focus has to
  // be on the dialog first; `--sync` waits for that.
  run_tool({"xdotool", "windowfocus", "--sync", dialog}, env);
  return dialog;
}

// Cancels the picker with Escape.
bool cancel_picker(const process::Environment& env) {
  // True means only that the key was sent. The callers wait for the picker's answer to learn that
  // the dialog has closed.
  if (focused_picker(env).empty()) return false;
  run_tool({"xdotool", "key", "Escape"}, env);
  return true;
}

TEST(DesktopFileCommands, OpenClipboardRevealAndPicker) {
  UserFolders home;
  const fs::path work = home.home() / "work";
  const fs::path data_home = home.home() / "data-home";
  fs::create_directories(work / "sub");
  fs::create_directories(data_home / "applications");
  std::ofstream(work / "doc.txt") << "doc";

  register_handler(data_home, home.home(), {"x-scheme-handler/tovrane-test"});

  PrivateSessionBus bus({});
  bus.start({"/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.FileManager1",
             "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
            "");
  // The mock runs as a separate process, and `AddMethod` can reach it only once it owns its name
  // on the bus.
  ASSERT_TRUE(wait_until([&] { return bus.has_owner("org.freedesktop.FileManager1"); }));
  {
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    // Gives the mock a `ShowItems` method. The signature `ass` reads as `as` followed by `s`, a
    // list of URIs and a startup id; the two empty strings mean no return value and no code to
    // run, so a call is merely logged.
    g_autoptr(GVariant) added = g_dbus_connection_call_sync(
        connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.DBus.Mock", "AddMethod",
        g_variant_new("(sssss)", "org.freedesktop.FileManager1", "ShowItems", "ass", "", ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(added, nullptr);
  }

  json calls = json::array();
  for (int i = 0; i < URL_CALLS; ++i)
    calls.push_back(json::array({"open_url_custom", {{"url", fmt::format("tovrane-test://item/{}", i)}}}));
  // The path is relative to the driver's working folder and deliberately roundabout; the clipboard
  // checks further down expect its canonical form. The two calls after it are rejected, and those
  // same checks show that they leave the clipboard contents alone.
  calls.push_back(json::array({"copy_file_to_clipboard", {{"path", "sub/../doc.txt"}}}));
  calls.push_back(json::array({"copy_file_to_clipboard", {{"path", "sub"}}}));
  calls.push_back(json::array({"copy_file_to_clipboard", {{"path", "missing"}}}));
  calls.push_back(json::array({"reveal_item_in_dir_custom", {{"path", "doc.txt"}}}));
  // The picker must come last. It is not answered until it is dismissed, so 24 of the 25 answers
  // can be awaited first, and it keeps the driver alive: under X11 the clipboard is served by the
  // process that owns it.
  calls.push_back(json::array({"pick_folder_dialog", json::object()}));

  const auto env = driver_env(home, data_home, bus.address());
  RunningDriver driver(calls, env, work, home.home() / "driver.out");

  // Every call but the picker answered while the handlers still wait: none was waited for.
  ASSERT_TRUE(wait_until([&] { return driver.answered().size() == calls.size() - 1; })) << driver.output();
  // The handlers write this log only after the `release` file appears, so its absence shows that
  // the answers above did not depend on a handler finishing.
  EXPECT_FALSE(fs::exists(home.home() / "opened.log"));
  const auto got = driver.answered();
  for (int i = 0; i < URL_CALLS; ++i)
    EXPECT_EQ(got[i], json({{"name", "open_url_custom"}, {"resolved", nullptr}}));
  const std::string canonical = fs::canonical(work / "doc.txt").string();
  EXPECT_EQ(got[URL_CALLS], json({{"name", "copy_file_to_clipboard"}, {"resolved", nullptr}}));
  EXPECT_EQ(got[URL_CALLS + 1],
            json({{"name", "copy_file_to_clipboard"}, {"rejected", "Path is not a file: sub"}}));
  EXPECT_EQ(got[URL_CALLS + 2],
            json({{"name", "copy_file_to_clipboard"}, {"rejected", "File not found: missing"}}));
  EXPECT_EQ(got[URL_CALLS + 3], json({{"name", "reveal_item_in_dir_custom"}, {"resolved", nullptr}}));

  // The handlers run once released, each with its URL; none stays behind as our zombie.
  std::ofstream(home.home() / "release") << "";
  ASSERT_TRUE(wait_until([&] { return lines_of(home.home() / "opened.log").size() == URL_CALLS; }));
  auto opened = lines_of(home.home() / "opened.log");
  // The handlers run side by side and may log in any order, so both lists are sorted. They are
  // sorted as text, which puts `item/10` before `item/2`; sorting only one of them would break the
  // comparison.
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> expected_urls;
  for (int i = 0; i < URL_CALLS; ++i) expected_urls.push_back(fmt::format("tovrane-test://item/{}", i));
  std::sort(expected_urls.begin(), expected_urls.end());
  EXPECT_EQ(opened, expected_urls);
  EXPECT_TRUE(wait_until([&] { return zombies_of(driver.pid()) == 0; })) << zombies_of(driver.pid());

  // The clipboard, as a file manager and a text field read it.
  const std::string uri = "file://" + canonical;
  // The same copy is offered in three formats with different endings: the URI list ends its line
  // with CR LF, the GNOME format puts the word `copy` on a first line and has no final newline,
  // and plain text is the bare path.
  EXPECT_EQ(run_tool({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"}, env), uri + "\r\n");
  EXPECT_EQ(run_tool({"xclip", "-selection", "clipboard", "-t", "x-special/gnome-copied-files", "-o"}, env),
            "copy\n" + uri);
  EXPECT_EQ(run_tool({"xclip", "-selection", "clipboard", "-o"}, env), canonical);

  // The file manager was asked to show the item.
  EXPECT_TRUE(wait_until([&] { return show_items_calls(bus.address()).size() == 1; }));
  EXPECT_EQ(show_items_calls(bus.address()), json::array({json::array({json::array({uri}), ""})}));

  // The picker's dialog is on screen; Escape cancels it and the page gets null.
  ASSERT_TRUE(cancel_picker(env));
  ASSERT_TRUE(wait_until([&] { return driver.answered().size() == calls.size(); })) << driver.output();
  EXPECT_EQ(driver.answered().back(), json({{"name", "pick_folder_dialog"}, {"resolved", nullptr}}));
}

TEST(DesktopFileCommands, PathsOpenWithTheirHandlerAndRevealFallsBackToTheFolder) {
  UserFolders home;
  const fs::path work = home.home() / "work";
  const fs::path data_home = home.home() / "data-home";
  fs::create_directories(work);
  std::ofstream(work / "doc.txt") << "doc";
  register_handler(data_home, home.home(), {"text/plain", "inode/directory"});
  // Creating the release file before the driver starts lets the handlers run at once, since this
  // test does not check for waiting.
  std::ofstream(home.home() / "release") << "";
  // A bus on which no file manager answers.
  PrivateSessionBus bus({});

  // The lengths are given explicitly because a string built from a plain literal would stop at the
  // NUL. `doc.txt\0.sh` is 7 + 1 + 3 = 11 bytes; cut short it would name the existing `doc.txt`,
  // and the call would no longer test the rejection.
  const json calls = json::array({
      json::array({"open_path_custom", {{"path", "doc.txt"}}}),
      json::array({"reveal_item_in_dir_custom", {{"path", "doc.txt"}}}),
      json::array({"open_path_custom", {{"path", std::string("doc.txt\0.sh", 11)}}}),
      json::array({"open_url_custom", {{"url", std::string("tovrane-test://a\0b", 18)}}}),
      json::array({"reveal_item_in_dir_custom", {{"path", std::string("a\0b", 3)}}}),
      json::array({"copy_file_to_clipboard", {{"path", std::string("doc.txt\0", 8)}}}),
  });
  const auto env = driver_env(home, data_home, bus.address());
  // The picker keeps the driver running until the reveal has been carried out on its loop.
  json all = calls;
  all.push_back(json::array({"pick_folder_dialog", json::object()}));
  RunningDriver driver(all, env, work, home.home() / "driver.out");
  // Six answers are awaited here, not seven, because the picker in `all` is still open.
  ASSERT_TRUE(wait_until([&] { return driver.answered().size() == calls.size(); })) << driver.output();
  const auto got = driver.answered();
  ASSERT_EQ(got.size(), calls.size());
  EXPECT_EQ(got[0], json({{"name", "open_path_custom"}, {"resolved", nullptr}}));
  EXPECT_EQ(got[1], json({{"name", "reveal_item_in_dir_custom"}, {"resolved", nullptr}}));
  EXPECT_EQ(got[2], json({{"name", "open_path_custom"},
                          {"rejected", "Failed to open path: path contains a NUL byte"}}));
  EXPECT_EQ(got[3],
            json({{"name", "open_url_custom"}, {"rejected", "Failed to open URL: URL contains a NUL byte"}}));
  EXPECT_EQ(got[4], json({{"name", "reveal_item_in_dir_custom"},
                          {"rejected", "Failed to reveal item: path contains a NUL byte"}}));
  // This message repeats the path with its NUL, so the expected text needs a length as well: 16
  // bytes for `File not found: `, 7 for `doc.txt` and 1 for the NUL make 24.
  EXPECT_EQ(got[5], json({{"name", "copy_file_to_clipboard"},
                          {"rejected", std::string("File not found: doc.txt\0", 24)}}));

  // The file with its handler; the reveal, with no file manager, opens the folder.
  // GIO hands local files to the handler as paths.
  const std::string folder = fs::canonical(work).string();
  ASSERT_TRUE(wait_until([&] { return lines_of(home.home() / "opened.log").size() == 2; }))
      << read_file(home.home() / "opened.log");
  auto opened = lines_of(home.home() / "opened.log");
  std::sort(opened.begin(), opened.end());
  // Exactly two entries also shows that the rejected calls opened nothing. The folder sorts first
  // because it is a prefix of the file's path.
  EXPECT_EQ(opened, (std::vector<std::string>{folder, folder + "/doc.txt"}));
  ASSERT_TRUE(cancel_picker(env));
  EXPECT_TRUE(wait_until([&] { return driver.answered().size() == all.size(); })) << driver.output();
}

TEST(DesktopFileCommands, OpeningAMissingPathIsAClearFailure) {
  UserFolders home;
  auto got = call_all(home, json::array({json::array({"open_path_custom", {{"path", "/nowhere/at/all"}}})}));
  ASSERT_EQ(got.size(), 1u);
  // If the call were resolved instead, `value` would give null and the text would be empty, so the
  // check below fails with the answer printed rather than throwing. Only the prefix is compared;
  // the rest of the message is left open.
  const std::string text =
      got[0].value("rejected", json()).is_string() ? got[0]["rejected"].get<std::string>() : "";
  EXPECT_TRUE(text.starts_with("Failed to open path: ")) << got[0];
}

}  // namespace
