// The real program with the stand-in web server under the test session's display, plus the
// desktop pieces its chrome talks to: a window manager (openbox), tray hosts (a scripted
// StatusNotifier watcher and host, trayer for XEmbed) and X11 tools (xdotool, wmctrl, xclip).
// Every process a test starts is its own and is stopped by its owner.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "common/unique_fd.hpp"
#include "support/program_run.hpp"
#include "tests/dummy_display.hpp"
#include "tests/xvfb_display.hpp"

namespace chrome_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

using test_support::binary_dir;
using test_support::port_3415_is_free;
using test_support::read_text;
using test_support::source_dir;
using test_support::TempDir;
using test_support::wait_until;

// Runs a shell command line of test tools; its standard output, trimmed.
inline std::string sh(const std::string& command) {
  auto result = process::run({.program = "/bin/sh",
                              .args = {"-c", command},
                              .out = process::Stdio::pipe,
                              .err = process::Stdio::pipe},
                             20s);
  if (!result) return {};
  std::string out = result->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A helper process of the test, stopped (with its group) when it goes.
class Helper {
 public:
  Helper() = default;
  Helper(std::string program, std::vector<std::string> args, const fs::path& log, bool with_stdin = false) {
    log_ = log;
    fd_.reset(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    process::SpawnOptions options{.program = std::move(program), .args = std::move(args)};
    options.in = with_stdin ? process::Stdio::pipe : process::Stdio::null;
    options.out = process::Stdio::fd;
    options.out_fd = fd_.get();
    options.err = process::Stdio::fd;
    options.err_fd = fd_.get();
    options.new_process_group = true;
    auto child = process::spawn(options);
    if (child) child_ = std::move(*child);
  }
  Helper(Helper&&) = default;
  Helper& operator=(Helper&&) = default;
  ~Helper() { stop(); }
  void stop() {
    if (child_.pid() <= 0) return;
    if (auto status = child_.try_wait(); status && !*status) {
      (void)child_.end({});
    }
    child_ = process::Child();
  }
  bool send(const std::string& line) { return child_.write_stdin(line + "\n").has_value(); }
  std::string log() const { return read_text(log_); }
  pid_t pid() const { return child_.pid(); }

 private:
  fs::path log_;
  sys::UniqueFd fd_;
  process::Child child_;
};

// The scripted StatusNotifier watcher and host; its records are JSON lines.
class SniHost {
 public:
  SniHost(const fs::path& dir, bool with_host = true) {
    std::vector<std::string> args = {(source_dir() / "tests/fixtures/tray-host/sni_host.py").string()};
    if (!with_host) args.push_back("--no-host");
    helper_ = Helper("/usr/bin/python3", args, dir / "sni-host.log", true);
  }
  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream in(helper_.log());
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line, nullptr, false);
      if (!record.is_discarded()) out.push_back(record);
    }
    return out;
  }
  std::optional<json> last(const std::string& event) const {
    std::optional<json> found;
    for (auto& r : records())
      if (r.value("event", "") == event) found = r;
    return found;
  }
  std::size_t count(const std::string& event) const {
    std::size_t n = 0;
    for (auto& r : records()) n += r.value("event", "") == event;
    return n;
  }
  // Runs one command and waits for its end; the records it printed come last.
  bool run(const std::string& command) {
    const auto before = count("done") + count("error");
    if (!helper_.send(command)) return false;
    return wait_until([&] { return count("done") + count("error") > before; }) && count("error") == 0;
  }
  std::string log() const { return helper_.log(); }

 private:
  Helper helper_;
};

// One run of the program with a private home and the stand-in server (its page runs the
// control's `pageScript`).
class AppRun : public test_support::ProgramRun {
 public:
  AppRun(const json& control, std::vector<std::pair<std::string, std::string>> extra_env = {},
         std::vector<std::string> args = {},
         const std::function<void(const fs::path& home)>& prepare_home = {})
      : ProgramRun({.args = std::move(args),
                    .env = with_defaults(std::move(extra_env)),
                    .stand_in = control,
                    .prepare_home = prepare_home,
                    .folder_prefix = "tovrane-chrome"}) {}

  // The main window's X11 id once the window manager shows it ("" when it does not); the
  // first of the program's managed windows titled "Tovrane" (a tray icon is not managed).
  std::string main_window(bool wait = true) const {
    const std::string search = fmt::format(
        "wmctrl -lp 2>/dev/null | awk '$3 == {} && $5 == \"Tovrane\" && NF == 5 {{ print $1 }}' | head -1",
        pid());
    std::string id;
    if (wait) {
      wait_until([&] { return !(id = sh(search)).empty(); });
    } else {
      id = sh(search);
    }
    return id;
  }
  // Number of the program's managed windows titled exactly `title`.
  int visible_windows(const std::string& title) const {
    auto out =
        sh(fmt::format("wmctrl -lp 2>/dev/null | awk '$3 == {} {{ t = $0; sub(/^[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ "
                       "+/, \"\", t); if (t == \"{}\") print }}' | wc -l",
                       pid(), title));
    return out.empty() ? 0 : std::stoi(out);
  }

 private:
  static std::vector<std::pair<std::string, std::string>> with_defaults(
      std::vector<std::pair<std::string, std::string>> env) {
    env.insert(env.begin(),
               {{"TOVRANE_TEST_TIMERS", "watchdog_interval=300,watchdog_restart_delay=200,term_grace=150"},
                {"TOVRANE_LOG", "info"}});
    return env;
  }
};

// An X display of the test's own with a window manager: Xvfb with the given screens (for one
// monitor), or Xorg's dummy driver with the given monitors side by side (for several: Xvfb's
// Xinerama screens are one monitor to GTK).
class OwnDisplay {
 public:
  OwnDisplay(const fs::path& dir, const std::vector<std::string>& screens)
      : OwnDisplay(dir, std::make_unique<test_display::Xvfb>(server_args(screens))) {}
  OwnDisplay(const fs::path& dir, const std::vector<test_display::DummyXorg::Monitor>& monitors)
      : OwnDisplay(dir, std::make_unique<test_display::DummyXorg>(monitors)) {}
  ~OwnDisplay() { wm_.stop(); }
  const std::string& name() const { return server_->name(); }
  // A command line run against this display.
  std::string sh_on(const std::string& command) const { return sh("DISPLAY=" + name() + " " + command); }

 private:
  OwnDisplay(const fs::path& dir, std::unique_ptr<test_display::Server> server) : server_(std::move(server)) {
    if (name().empty()) return;
    wm_ = Helper("/bin/sh", {"-c", "DISPLAY=" + name() + " exec openbox --sm-disable"}, dir / "openbox.log");
    wait_until(
        [&] {
          return sh("DISPLAY=" + name() + " wmctrl -m 2>/dev/null").find("Openbox") != std::string::npos;
        },
        20s);
  }

  static std::vector<std::string> server_args(const std::vector<std::string>& screens) {
    std::vector<std::string> args = {"+xinerama"};
    for (std::size_t i = 0; i < screens.size(); ++i) {
      args.push_back("-screen");
      args.push_back(std::to_string(i));
      args.push_back(screens[i]);
    }
    return args;
  }

  std::unique_ptr<test_display::Server> server_;
  Helper wm_;
};

// Pages report what reaches them to the stand-in server, which logs each request.
inline const char* EVENT_REPORTER =
    "for (const name of ['desktop-window-hidden', 'desktop-window-restored', 'prevent-sleep-tray-clicked',"
    "    'tovrane-native-drag-hover', 'tovrane-native-drop']) {"
    "  window.__DESKTOP_INTERNALS__.listen(name, (e) => fetch('/event/' + name,"
    "      {method: 'POST', body: JSON.stringify(e.payload === undefined ? null : e.payload)}));"
    "}"
    "window.__DESKTOP_INTERNALS__.listen('app-exit-requested', () => fetch('/flush-seen', {method: 'POST'})"
    "    .finally(() => window.__DESKTOP_INTERNALS__.invoke('confirm_usage_flush', {})));";

inline void stage_stand_in_server() {
  const auto command =
      fmt::format("bash '{}' '{}' >/dev/null", (source_dir() / "scripts/run.d/stand-in-server.sh").string(),
                  binary_dir().string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace chrome_test
