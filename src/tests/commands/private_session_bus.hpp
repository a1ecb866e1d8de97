// A session bus of a test's own, whose services (a Secret Service, a prompter) start on demand
// from service files, and the helpers to start and stop what runs on it.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../unit/capture.hpp"
#include "base/process.hpp"
#include "common/unique_fd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace private_session_bus {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::wait_until;

inline std::vector<gchar*> argv_of(std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Ends a child of this test that nobody reaped yet: asked to stop, then killed if it has not
// within a few seconds.
inline void stop_child(GPid pid) {
  if (auto child = process::Child::adopt(pid)) (void)child->end({.term_grace = 5s});
}

struct Service {
  std::string name;
  std::string exec;
};

inline const Service KEYRING_ON_DEMAND{
    "org.freedesktop.secrets", "/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets"};
inline const Service PROMPTER{"org.gnome.keyring.SystemPrompter", "/usr/libexec/gcr-prompter"};

// A session bus of the test's own on a path socket, whose services start on demand from the
// given service files, with a private data folder (no keyring in it yet) and runtime folder
// (so that a keyring daemon started here never hands over to the test session's one). Stops
// everything started on it.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::vector<Service>& services) {
    fs::create_directories(dir_.path() / "services");
    fs::create_directories(data_home());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    for (const auto& service : services) {
      std::ofstream(dir_.path() / "services" / (service.name + ".service"))
          << fmt::format("[D-BUS Service]\nName={}\nExec={}\n", service.name, service.exec);
    }
    std::ofstream(dir_.path() / "bus.conf") << fmt::format(
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <servicedir>{}</servicedir>
</busconfig>
)",
        (dir_.path() / "bus").string(), (dir_.path() / "services").string());

    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(),
                                     "--nofork", "--print-address=1"};
    auto argv = argv_of(args);
    g_auto(GStrv) env = environment();
    gint out = -1;
    g_autoptr(GError) error = nullptr;
    const gboolean ok = g_spawn_async_with_pipes(nullptr, argv.data(), env,
                                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                                 nullptr, nullptr, &bus_pid_, nullptr, &out, nullptr, &error);
    if (!ok) {
      ADD_FAILURE() << "cannot start dbus-daemon: " << error->message;
      return;
    }
    sys::UniqueFd address_pipe(out);
    address_ = read_line(address_pipe.get());
    EXPECT_FALSE(address_.empty()) << "dbus-daemon gave no address";
  }

  ~PrivateSessionBus() {
    for (GPid pid : started_) stop_child(pid);
    stop_activated_services();
    stop_child(bus_pid_);
  }

  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  fs::path data_home() const { return dir_.path() / "data"; }
  fs::path runtime_dir() const { return dir_.path() / "runtime"; }

  // Starts `args` on this bus with the bus's environment and `input` on its standard input;
  // stopped with the bus unless `stop` comes first.
  GPid start(std::vector<std::string> args, const std::string& input) {
    auto argv = argv_of(args);
    g_auto(GStrv) env = environment();
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    GPid pid = 0;
    gint in = -1;
    g_autoptr(GError) error = nullptr;
    const gboolean ok =
        g_spawn_async_with_pipes(nullptr, argv.data(), env,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, &pid, &in, nullptr, nullptr, &error);
    if (!ok) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << error->message;
      return 0;
    }
    sys::UniqueFd input_pipe(in);
    EXPECT_EQ(::write(input_pipe.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    started_.push_back(pid);
    return pid;
  }

  void stop(GPid pid) {
    std::erase(started_, pid);
    stop_child(pid);
  }

  // Whether a process owns `name` on this bus now.
  bool has_owner(const char* name) const {
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection == nullptr) return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
    return owned != FALSE;
  }

 private:
  gchar** environment() const {
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "XDG_DATA_HOME", data_home().c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", runtime_dir().c_str(), TRUE);
    return env;
  }

  static std::string read_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // The services the bus started on demand: every process whose starter is this bus (the
  // address carries the bus's unique id).
  std::vector<pid_t> activated_services() const {
    std::vector<pid_t> pids;
    const std::string starter = "DBUS_STARTER_ADDRESS=" + address_;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      const std::string vars((std::istreambuf_iterator<char>(in)), {});
      std::size_t start = 0;
      while (start < vars.size()) {
        const std::size_t end = std::min(vars.find('\0', start), vars.size());
        if (vars.compare(start, end - start, starter) == 0) {
          pids.push_back(static_cast<pid_t>(std::stol(name)));
          break;
        }
        start = end + 1;
      }
    }
    return pids;
  }

  void stop_activated_services() {
    if (address_.empty()) return;
    const auto pids = activated_services();
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    // They are not this test's children (the bus starts them): gone means no longer running.
    auto running = [](pid_t pid) {
      std::ifstream in(fmt::format("/proc/{}/stat", pid));
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    for (pid_t pid : pids) {
      if (!wait_until([&] { return !running(pid); }, 5s)) ::kill(pid, SIGKILL);
    }
  }

  test_support::TempDir dir_{"tovrane-bus"};
  GPid bus_pid_ = 0;
  std::string address_;
  std::vector<GPid> started_;
};

// A bus of the test's own for the test's process and everything it starts from now on: the
// session bus address points at it while the object lives and is put back afterwards.
// (The address is put back before the bus stops: members end in reverse order.)
class ScopedSessionBus {
 public:
  ScopedSessionBus()
      : bus_(std::vector<Service>{}), address_("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()) {}

  PrivateSessionBus& bus() { return bus_; }
  const PrivateSessionBus& bus() const { return bus_; }

 private:
  PrivateSessionBus bus_;
  test_support::ScopedEnv address_;
};

}  // namespace private_session_bus
