// The token commands against Secret Services that a fresh or remote desktop may offer: none
// usable yet (the keyring would first have to be created), a locked one, one that never
// answers, and an unlocked one. Each case runs the command driver on a session bus of the
// test's own, where the Secret Service starts on demand beside a system prompter that nobody
// answers (a prompt would wait for ever). The driver answering at all shows that the window's
// main loop kept running; where the keyring cannot be used without a prompt the token goes to
// the 0600 file, where it can the token lives in the keyring, byte for byte.

#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "driver_support.hpp"

namespace {

using namespace driver_support;
using namespace std::chrono_literals;

// Polls `ready` until it holds or `bound` has passed.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<gchar*> argv_of(std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Ends a child of this test: asked to stop, then killed if it has not within a few seconds.
void stop_child(GPid pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

struct Service {
  std::string name;
  std::string exec;
};

const Service KEYRING_ON_DEMAND{"org.freedesktop.secrets",
                                "/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets"};
const Service PROMPTER{"org.gnome.keyring.SystemPrompter", "/usr/libexec/gcr-prompter"};

// A session bus of the test's own on a path socket, whose services start on demand from the
// given service files, with a private data folder (no keyring in it yet) and runtime folder
// (so that a keyring daemon started here never hands over to the test session's one). Stops
// everything started on it.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::vector<Service>& services) {
    char tmpl[] = "/tmp/tovrane-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "services");
    fs::create_directories(data_home());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    for (const auto& service : services) {
      std::ofstream(dir_ / "services" / (service.name + ".service"))
          << fmt::format("[D-BUS Service]\nName={}\nExec={}\n", service.name, service.exec);
    }
    std::ofstream(dir_ / "bus.conf") << fmt::format(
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
        (dir_ / "bus").string(), (dir_ / "services").string());

    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                     "--nofork", "--print-address=1"};
    auto argv = argv_of(args);
    gchar** env = environment();
    gint out = -1;
    GError* error = nullptr;
    const gboolean ok = g_spawn_async_with_pipes(nullptr, argv.data(), env,
                                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                                 nullptr, nullptr, &bus_pid_, nullptr, &out, nullptr, &error);
    g_strfreev(env);
    if (!ok) {
      ADD_FAILURE() << "cannot start dbus-daemon: " << error->message;
      g_clear_error(&error);
      return;
    }
    address_ = read_line(out);
    ::close(out);
    EXPECT_FALSE(address_.empty()) << "dbus-daemon gave no address";
  }

  ~PrivateSessionBus() {
    for (GPid pid : started_) stop_child(pid);
    stop_activated_services();
    stop_child(bus_pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  fs::path data_home() const { return dir_ / "data"; }
  fs::path runtime_dir() const { return dir_ / "runtime"; }

  // Starts `args` on this bus with the bus's environment and `input` on its standard input;
  // stopped with the bus unless `stop` comes first.
  GPid start(std::vector<std::string> args, const std::string& input) {
    auto argv = argv_of(args);
    gchar** env = environment();
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    GPid pid = 0;
    gint in = -1;
    GError* error = nullptr;
    const gboolean ok =
        g_spawn_async_with_pipes(nullptr, argv.data(), env,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, &pid, &in, nullptr, nullptr, &error);
    g_strfreev(env);
    if (!ok) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << error->message;
      g_clear_error(&error);
      return 0;
    }
    EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in);
    started_.push_back(pid);
    return pid;
  }

  void stop(GPid pid) {
    std::erase(started_, pid);
    stop_child(pid);
  }

  // Whether a process owns `name` on this bus now.
  bool has_owner(const char* name) const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(connection);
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
      if (!wait_for([&] { return !running(pid); }, 5s)) ::kill(pid, SIGKILL);
    }
  }

  fs::path dir_;
  GPid bus_pid_ = 0;
  std::string address_;
  std::vector<GPid> started_;
};

// Runs the driver with `calls` on `bus`. The driver is bounded from outside: a blocked main
// loop would never reach its own time-out.
DriverRun run_on_bus(const Home& home, const PrivateSessionBus& bus, const json& calls) {
  std::vector<std::string> args = {"timeout", "-k",         "5",         "120", driver_path(),
                                   "--calls", calls.dump(), "--timeout", "60"};
  auto argv = argv_of(args);
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "HOME", home.path.c_str(), TRUE);
  env = g_environ_setenv(env, "NO_AT_BRIDGE", "1", TRUE);
  env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  env = g_environ_unsetenv(env, "TOVRANE_REGION");
  env = g_environ_unsetenv(env, "XDG_CONFIG_HOME");
  env = g_environ_unsetenv(env, "XDG_DATA_HOME");

  DriverRun result;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  const gboolean ok = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                                   &err, &wait_status, &error);
  g_strfreev(env);
  if (!ok) {
    ADD_FAILURE() << "cannot run the driver: " << error->message;
    g_clear_error(&error);
    return result;
  }
  result.stdout_text = out ? out : "";
  result.stderr_text = err ? err : "";
  g_free(out);
  g_free(err);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  std::istringstream lines(result.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) result.lines.push_back(std::move(parsed));
  }
  return result;
}

// The answers of `calls`, each {"name":..,"resolved"|"rejected":..}; the driver must have
// answered every call and ended normally.
std::vector<json> answers_on_bus(const Home& home, const PrivateSessionBus& bus, const json& calls,
                                 std::string* stdout_text = nullptr) {
  DriverRun r = run_on_bus(home, bus, calls);
  if (stdout_text != nullptr) *stdout_text = r.stdout_text;
  EXPECT_NE(r.status, 124) << "the driver did not answer in time: its main loop was blocked\n"
                           << r.stdout_text;
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  auto answers = r.with("name");
  EXPECT_EQ(answers.size(), calls.size()) << r.stdout_text;
  return answers;
}

std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

json call(const char* name, json args = json::object()) {
  return json::array({name, std::move(args)});
}
json resolved(const char* name, json value) {
  return {{"name", name}, {"resolved", std::move(value)}};
}

const std::string LOGIN_PASSWORD = "tovrane-keyring-test";

// Creates the login keyring with a password in the bus's data folder through a keyring daemon
// of the test's own; the daemon keeps running (the keyring unlocked) until `stop` is called
// on its pid.
GPid start_unlocked_keyring(PrivateSessionBus& bus) {
  GPid daemon =
      bus.start({"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"}, LOGIN_PASSWORD);
  EXPECT_TRUE(wait_for([&] { return fs::exists(bus.data_home() / "keyrings" / "login.keyring"); }))
      << "no login keyring was made";
  EXPECT_TRUE(wait_for([&] { return bus.has_owner("org.freedesktop.secrets"); }))
      << "the keyring never took its name";
  return daemon;
}

struct Case {
  const char* what;
  std::vector<Service> services;
  // Prepares the bus's keyring before the driver runs.
  std::function<void(PrivateSessionBus&)> prepare;
  bool keyring_usable;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"no keyring yet (making one would prompt)",
       {KEYRING_ON_DEMAND, PROMPTER},
       [](PrivateSessionBus&) {},
       false},
      {"a locked login keyring (unlocking would prompt)",
       {KEYRING_ON_DEMAND, PROMPTER},
       [](PrivateSessionBus& bus) {
         bus.stop(start_unlocked_keyring(bus));
         EXPECT_TRUE(wait_for([&] { return !bus.has_owner("org.freedesktop.secrets"); }));
       },
       false},
      {"a Secret Service that never answers",
       {{"org.freedesktop.secrets",
         fmt::format("/usr/bin/python3 {}/src/tests/commands/fixtures/silent_secret_service.py",
                     TOVRANE_SOURCE_DIR)},
        PROMPTER},
       [](PrivateSessionBus&) {},
       false},
      {"an unlocked login keyring",
       {PROMPTER},
       [](PrivateSessionBus& bus) { start_unlocked_keyring(bus); },
       true},
  };
  return all;
}

// A token with a NUL and a non-ASCII letter: the Secret Service must not cut it, the file must
// not refuse it.
const std::string TOKEN("to\0ken \xC3\xA9", 9);

TEST(TokenKeyring, CommandsAnswerAndKeepTheTokenWhereLoadFindsIt) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    PrivateSessionBus bus(c.services);
    ASSERT_FALSE(bus.address().empty());
    c.prepare(bus);
    Home home;
    const fs::path file = home.root() / "token";

    std::string out;
    auto a = answers_on_bus(
        home, bus,
        json::array({call("load_token"), call("save_token", {{"token", TOKEN}}), call("load_token")}), &out);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], resolved("load_token", nullptr));
    EXPECT_EQ(a[1], resolved("save_token", nullptr));
    EXPECT_EQ(a[2], resolved("load_token", TOKEN));
    if (c.keyring_usable) {
      EXPECT_NE(out.find("[TokenFile] Token saved to the Secret Service"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(file));

      // A token file is the latest save (made while the keyring could not take it): it wins,
      // and the next save to the keyring removes it.
      fs::create_directories(home.root());
      std::ofstream(file) << base64("from the file");
      a = answers_on_bus(
          home, bus,
          json::array({call("load_token"), call("save_token", {{"token", "again"}}), call("load_token")}));
      ASSERT_EQ(a.size(), 3u);
      EXPECT_EQ(a[0], resolved("load_token", "from the file"));
      EXPECT_EQ(a[2], resolved("load_token", "again"));
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_NE(out.find("[TokenFile] Token saved to " + file.string()), std::string::npos) << out;
      EXPECT_EQ(read_file(file), base64(TOKEN));
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(mode_of(home.root()), 0700u);
    }

    a = answers_on_bus(home, bus, json::array({call("delete_token"), call("load_token")}));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], resolved("delete_token", nullptr));
    EXPECT_EQ(a[1], resolved("load_token", nullptr));
    EXPECT_FALSE(fs::exists(file));
  }
}

}  // namespace
