// Starts the real desktop program under the test session's display with a private home and
// runtime folder, and watches what it prints.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path make_private_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  chmod(made, 0700);
  return made;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline fs::path program_path() {
  const char* binary = std::getenv("TOVRANE_BINARY_DIR");
  return fs::path(binary ? binary : ".") / "src" / "tovrane";
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// One run of the program (or of `program`, a copy of it elsewhere). The environment is the
// test's own with HOME, XDG_RUNTIME_DIR and the XDG folders replaced (and anything in
// `overrides`; an empty value removes a variable).
class Launch {
 public:
  Launch(const fs::path& home, const fs::path& runtime, std::vector<std::string> args = {},
         std::map<std::string, std::string> overrides = {}, const fs::path& program = program_path())
      : out_(make_private_dir("tovrane-gui-out")) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env.erase(name);
    env["HOME"] = home.string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus in tests
    for (auto& [name, value] : overrides) {
      if (value.empty())
        env.erase(name);
      else
        env[name] = value;
    }
    std::vector<std::string> env_strings;
    for (auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = {program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (out_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  ~Launch() {
    stop();
    std::error_code ec;
    fs::remove_all(out_, ec);
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_ / "stdout"); }
  std::string err() const { return read_file(out_ / "stderr"); }

  // Waits until stdout holds `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
  }

  // The exit status once the program ended within `timeout` (128+signal when killed).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
    if (status_) return status_;
    wait_until(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return status_;
  }

  bool running() {
    if (status_ || pid_ <= 0) return false;
    return !wait_exit(0ms).has_value();
  }

  // Kills the program and its process group (its web processes) at once: the orderly quit
  // would free port 3415 by stopping whatever listens there, the tests' fixture servers too.
  void stop() {
    if (pid_ <= 0 || status_) return;
    kill(-pid_, SIGKILL);
    wait_exit(5s);
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Lines of `text` that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace gui_test
