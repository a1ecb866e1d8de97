// The tests' one way to run the real desktop program: the built program (or a copy of it) with
// a home and runtime folder of the run's own or of the test's, standard output and error in
// files, and, when asked, the stand-in web server (staged in the build tree) with its control
// file and request log. When the run goes, the program is killed if it still runs (with its
// process group when it leads one), and so is every process it left that carries the run's mark
// or the run's own home in its environment (nothing else is touched), each waited for until it is
// gone; the run's folder is kept when the test failed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "common/unique_fd.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/user_folders.hpp"
#include "support/wait_until.hpp"

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path source_dir() {
  return std::getenv("TOVRANE_SOURCE_DIR");
}
inline fs::path binary_dir() {
  return std::getenv("TOVRANE_BINARY_DIR");
}
// The built desktop program.
inline fs::path program_path() {
  return binary_dir() / "src/tovrane";
}

// Lines of `text` that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Whether 127.0.0.1:3415 can be bound, i.e. nothing listens there any more.
inline bool port_3415_is_free() {
  sys::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return false;
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3415);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(sock.get(), 1) == 0;
}

// Members of a process group, read from /proc (field 5 of stat is the group id); zombies left out.
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') members.push_back(std::stoi(name));
  }
  return members;
}

// How often a thread of process `pid`, found by its name, has been switched out so far; nullopt
// when no such thread exists.
inline std::optional<unsigned long long> thread_switches(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    if (read_text(task.path() / "comm") != name + "\n") continue;
    unsigned long long switches = 0;
    std::istringstream in(read_text(task.path() / "status"));
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        switches += std::stoull(line.substr(line.find(':') + 1));
    return switches;
  }
  return std::nullopt;
}

// Stand-in servers running for one home folder.
inline std::vector<pid_t> servers_for(const std::string& home) {
  return processes_with_home(home, "boot-with-secrets.js");
}

struct RunOptions {
  std::vector<std::string> args;
  // Set over the test's own environment, last; an empty value removes the variable.
  std::vector<std::pair<std::string, std::string>> env;
  // The stand-in server's control file (page script, failures to play) when the run has one.
  std::optional<nlohmann::json> stand_in;
  // A home or runtime folder of the test's (several runs share one); by default the run's own.
  fs::path home;
  fs::path runtime;
  std::function<void(const fs::path& home)> prepare_home;
  fs::path program = program_path();  // the built program, or a copy of it elsewhere
  std::vector<std::string> launcher;  // a program (and its arguments) that runs the program, e.g. setpriv
  // The program leads a process group of its own (with its web processes), killed whole at the end.
  bool own_group = false;
  std::string folder_prefix = "tovrane-run";
};

class ProgramRun {
 public:
  // Set to the run's folder in the program's environment, which the processes it starts inherit.
  static constexpr const char* RUN_MARK = "TOVRANE_TEST_RUN";

  explicit ProgramRun(const RunOptions& options)
      : folder_(options.folder_prefix), own_group_(options.own_group) {
    folder_.keep_when_failed();
    const fs::path& dir = folder_.path();
    own_home_ = options.home.empty();
    home_ = own_home_ ? dir / "home" : options.home;
    fs::create_directories(home_);
    if (options.prepare_home) options.prepare_home(home_);
    fs::path runtime = options.runtime;
    if (runtime.empty()) {
      runtime = dir / "run";
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
    }

    process::SpawnOptions spawn;
    spawn.program = options.program.string();
    spawn.args = options.args;
    if (!options.launcher.empty()) {
      std::vector<std::string> args(options.launcher.begin() + 1, options.launcher.end());
      args.push_back(spawn.program);
      args.insert(args.end(), options.args.begin(), options.args.end());
      spawn.args = std::move(args);
      spawn.program = options.launcher.front();
    }
    auto env = process::Environment::inherit();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env.unset(name);
    env.set("HOME", home_.string());
    env.set("XDG_RUNTIME_DIR", runtime.string());
    // The folder the program takes for its user's runtime folder (where the instance meets later
    // launches), whatever XDG_RUNTIME_DIR says.
    env.set("TOVRANE_TEST_USER_RUNTIME", runtime.string());
    env.set("NO_AT_BRIDGE", "1");  // no accessibility bus in tests
    env.set(RUN_MARK, dir.string());
    if (options.stand_in) {
      std::ofstream(dir / "control.json") << options.stand_in->dump();
      env.set("TOVRANE_STANDIN_CONTROL", (dir / "control.json").string());
      env.set("TOVRANE_STANDIN_LOG", requests_path().string());
      env.set("NODEJS_DIST_BASE_URL", "http://127.0.0.1:9");
      env.unset("TOVRANE_REGION");
    }
    for (const auto& [name, value] : options.env) {
      if (value.empty())
        env.unset(name);
      else
        env.set(name, value);
    }
    spawn.env = env;
    out_fd_.reset(::open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    err_fd_.reset(::open((dir / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    spawn.out = process::Stdio::fd;
    spawn.out_fd = out_fd_.get();
    spawn.err = process::Stdio::fd;
    spawn.err_fd = err_fd_.get();
    spawn.new_process_group = own_group_;
    auto child = process::spawn(spawn);
    if (!child) throw std::runtime_error("cannot start " + spawn.program + ": " + child.error());
    child_ = std::move(*child);
  }

  ~ProgramRun() {
    stop();
    // Whatever this run's program left running, ended and waited for before the run's folders
    // go: its web processes, which outlive it for a moment and write into its home meanwhile, its
    // server and what it relaunched, all carrying the run's mark; with the run's own home, also
    // whatever else has that home (a process started with an environment of its own). They are
    // found by their environment: a pid from the request log may belong to another process by now.
    end_processes_with_variable(RUN_MARK, folder_.path().string());
    if (own_home_) end_processes_with_variable("HOME", home_.string());
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  std::string out() const { return read_text(folder_.path() / "out.log"); }
  std::string err() const { return read_text(folder_.path() / "err.log"); }
  const fs::path& dir() const { return folder_.path(); }
  const fs::path& home() const { return home_; }
  fs::path requests_path() const { return folder_.path() / "requests.log"; }
  pid_t pid() const { return child_.pid(); }

  // The stand-in's request log: one record per request or event, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> records;
    std::istringstream in(read_text(requests_path()));
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded()) records.push_back(record);
    }
    return records;
  }
  std::size_t requested(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.value("method", "") == method && r.value("path", "") == path;
    return n;
  }
  // Every server that listened, in order.
  std::vector<pid_t> server_pids() const {
    std::vector<pid_t> pids;
    for (const auto& r : requests())
      if (r.value("event", "") == "listening") pids.push_back(r["pid"].get<pid_t>());
    return pids;
  }

  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = HANG_GUARD) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
  }
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = HANG_GUARD) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, limit);
  }

  void signal(int sig) { ASSERT_EQ(::kill(child_.pid(), sig), 0); }
  // The web processes WebKit started for the program's pages (its children of that name).
  std::vector<pid_t> web_processes() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_text(entry.path() / "stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
      const bool web = stat.compare(open + 1, close - open - 1, "WebKitWebProces") == 0;
      if (web && stat[close + 2] != 'Z' && std::atoi(stat.c_str() + close + 4) == child_.pid())
        pids.push_back(std::stoi(name));
    }
    return pids;
  }
  // How the program ended, once it did within `limit`.
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit = 30s) {
    auto status = child_.wait_for(limit);
    if (!status || !*status) return std::nullopt;
    return **status;
  }
  bool running() {
    auto status = child_.try_wait();
    return status && !*status;
  }
  // Kills the program at once (with its group when it leads one): the orderly quit would free
  // port 3415 by stopping whatever listens there, a test's fixture server too.
  void stop() {
    if (!running()) return;
    (void)child_.end({});
  }

 private:
  TempDir folder_;
  bool own_group_ = false;
  bool own_home_ = true;
  fs::path home_;
  sys::UniqueFd out_fd_, err_fd_;
  process::Child child_;
};

}  // namespace test_support
