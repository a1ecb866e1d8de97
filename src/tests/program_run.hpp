// One run of the desktop program as the end-to-end tests start it, with the stand-in web server
// (staged in the build tree) on a real Node.js: a private folder holding the home, the runtime
// folder, the stand-in's control file and its request log; standard output and error in files.
// When the run goes, the program is killed if it is still running, and so is every process it
// left (found by the private home in their environment: nothing else is touched); the folder
// is kept when the test failed.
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
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "shell/unique_fd.hpp"

namespace program_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

inline fs::path source_dir() {
  return std::getenv("TOVRANE_SOURCE_DIR");
}
inline fs::path binary_dir() {
  return std::getenv("TOVRANE_BINARY_DIR");
}

// Reads a whole file; a file that vanishes or fails mid-read (a /proc entry of a process that is
// exiting) reads as what was read so far.
inline std::string read_text(const fs::path& path) {
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
  }
  return text;
}

// Waits until `done` holds; false at the time limit (a hang guard, not a timing check).
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Whether 127.0.0.1:3415 can be bound, i.e. nothing listens there any more.
inline bool port_3415_is_free() {
  shell::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

// Processes running with `home` as their home folder (a zombie has no environment left), only
// those whose command line holds `cmdline_part` when one is given. A test's home folder is its
// own (made with mkdtemp), so these are processes its program started.
inline std::vector<pid_t> processes_with_home(const std::string& home, const std::string& cmdline_part = "") {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!cmdline_part.empty() && read_text(entry.path() / "cmdline").find(cmdline_part) == std::string::npos)
      continue;
    if (read_text(entry.path() / "environ").find("HOME=" + home + '\0') != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// Stand-in servers running for one home folder.
inline std::vector<pid_t> servers_for(const std::string& home) {
  return processes_with_home(home, "boot-with-secrets.js");
}

struct Options {
  json control = json::object();  // the stand-in's control file (page script, failures to play)
  std::string timers;             // TOVRANE_TEST_TIMERS
  std::vector<std::pair<std::string, std::string>> env;  // set last, over the defaults
  std::vector<std::string> args;
  std::function<void(const fs::path& home)> prepare_home;
  std::vector<std::string> launcher;  // a program (and its arguments) that runs the program, e.g. setpriv
  std::string folder_prefix = "tovrane-run";
};

class ProgramRun {
 public:
  explicit ProgramRun(const Options& options) {
    std::string tmpl = (fs::temp_directory_path() / (options.folder_prefix + "-XXXXXX")).string();
    dir_ = ::mkdtemp(tmpl.data());
    home_ = dir_ / "home";
    fs::create_directories(home_);
    if (options.prepare_home) options.prepare_home(home_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::ofstream(dir_ / "control.json") << options.control.dump();

    process::SpawnOptions spawn;
    spawn.program = (binary_dir() / "src/tovrane").string();
    spawn.args = options.args;
    if (!options.launcher.empty()) {
      std::vector<std::string> args(options.launcher.begin() + 1, options.launcher.end());
      args.push_back(spawn.program);
      args.insert(args.end(), options.args.begin(), options.args.end());
      spawn.args = std::move(args);
      spawn.program = options.launcher.front();
    }
    auto env = process::Environment::inherit();
    env.set("HOME", home_.string());
    env.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env.set("TOVRANE_STANDIN_CONTROL", (dir_ / "control.json").string());
    env.set("TOVRANE_STANDIN_LOG", requests_path().string());
    env.set("TOVRANE_TEST_TIMERS", options.timers);
    env.set("NODEJS_DIST_BASE_URL", "http://127.0.0.1:9");
    env.unset("TOVRANE_REGION");
    for (const auto& [k, v] : options.env) env.set(k, v);
    spawn.env = env;
    out_fd_.reset(::open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    err_fd_.reset(::open((dir_ / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    spawn.out = process::Stdio::fd;
    spawn.out_fd = out_fd_.get();
    spawn.err = process::Stdio::fd;
    spawn.err_fd = err_fd_.get();
    auto child = process::spawn(spawn);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
  }

  ~ProgramRun() {
    if (!exited_) {
      (void)child_.kill(SIGKILL);
      (void)child_.wait();
    }
    // Whatever this run's program left running (a server it never saw listening included),
    // found by the run's own home folder: a pid from the request log may belong to another
    // process by now.
    for (auto pid : processes_with_home(home_.string())) ::kill(pid, SIGKILL);
    out_fd_.reset();
    err_fd_.reset();
    if (!::testing::Test::HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    } else {
      fmt::print("kept the run's files in {}\n", dir_.string());
    }
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  std::string out() const { return read_text(dir_ / "out.log"); }
  std::string err() const { return read_text(dir_ / "err.log"); }
  const fs::path& dir() const { return dir_; }
  const fs::path& home() const { return home_; }
  fs::path requests_path() const { return dir_ / "requests.log"; }
  pid_t pid() const { return child_.pid(); }

  // The stand-in's request log: one record per request or event, in order.
  std::vector<json> requests() const {
    std::vector<json> records;
    std::istringstream in(read_text(requests_path()));
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line, nullptr, false);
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

  template <class F>
  bool wait_until(F done, std::chrono::milliseconds limit = 60s) const {
    return program_run::wait_until(done, limit);
  }
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
  }
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, limit);
  }

  void signal(int sig) { ASSERT_EQ(::kill(child_.pid(), sig), 0); }
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit = 30s) {
    auto status = child_.wait_for(limit);
    if (!status || !*status) return std::nullopt;
    exited_ = true;
    return **status;
  }

 protected:
  process::Child child_;

 private:
  fs::path dir_, home_;
  shell::UniqueFd out_fd_, err_fd_;
  bool exited_ = false;
};

}  // namespace program_run
