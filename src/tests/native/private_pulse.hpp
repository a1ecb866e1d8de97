// A PulseAudio daemon of the test's own on a socket file (a null sink and a null source), and
// recorders on it: copies of pacat under other names, so that the server sees the program name
// a meeting application would have. Stops what it started.
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../commands/private_session_bus.hpp"
#include "support/temp_dir.hpp"

namespace native_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PrivatePulse {
 public:
  PrivatePulse() {
    fs::create_directories(dir_.path() / "runtime");
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
  }
  ~PrivatePulse() {
    for (GPid pid : recorders_) private_session_bus::stop_child(pid);
    stop_server();
  }

  std::string server() const { return "unix:" + (dir_.path() / "native").string(); }
  fs::path socket() const { return dir_.path() / "native"; }

  // Starts the daemon and waits until it answers.
  bool start_server() {
    std::error_code ec;
    fs::remove(socket(), ec);
    daemon_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                     "--load=module-native-protocol-unix socket=" + socket().string(),
                     "--load=module-null-sink sink_name=test_sink",
                     "--load=module-null-source source_name=test_mic"});
    return test_support::wait_until(
        [&] {
          std::vector<std::string> args = {"pactl", "info"};
          return run(args) == 0;
        },
        20s);
  }

  void stop_server() {
    private_session_bus::stop_child(daemon_);
    daemon_ = 0;
  }

  // A copy of pacat named `name` recording from `source`; its pid.
  GPid record(const std::string& name, const std::string& source) {
    const fs::path copy = dir_.path() / name;
    std::error_code ec;
    if (!fs::exists(copy)) fs::copy_file(fs::canonical("/usr/bin/pacat"), copy, ec);
    GPid pid = spawn({copy.string(), "--record", "--raw", "--device=" + source});
    recorders_.push_back(pid);
    return pid;
  }

  // Ends one of our recorders and reaps it.
  void stop_recorder(GPid pid) {
    private_session_bus::stop_child(pid);
    std::erase(recorders_, pid);
  }

  // Reaps recorders that ended (they end with their server).
  void reap_recorders() {
    std::erase_if(recorders_, [](GPid pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
  }

 private:
  gchar** environment() const {
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "PULSE_SERVER", server().c_str(), TRUE);
    env = g_environ_setenv(env, "PULSE_RUNTIME_PATH", (dir_.path() / "runtime").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), TRUE);
    return env;
  }

  GPid spawn(std::vector<std::string> args) {
    auto argv = private_session_bus::argv_of(args);
    g_auto(GStrv) env = environment();
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), env,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, &error)) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << error->message;
      return 0;
    }
    return pid;
  }

  int run(std::vector<std::string>& args) const {
    auto argv = private_session_bus::argv_of(args);
    g_auto(GStrv) env = environment();
    gint status = -1;
    if (!g_spawn_sync(
            nullptr, argv.data(), env,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, nullptr))
      return -1;
    return status;
  }

  test_support::TempDir dir_{"tovrane-pulse"};
  GPid daemon_ = 0;
  std::vector<GPid> recorders_;
};

}  // namespace native_test
