// Processes found by their environment, read from /proc: the tests' way to find, and to end,
// what a program they ran left running (the web processes of a window, a server, a page's
// driver), each by a mark of the test's own in its environment (a run's mark, a private home).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/hang_guard.hpp"

namespace test_support {

// Reads a whole file; a file that vanishes or fails mid-read (a /proc entry of a process that is
// exiting) reads as what was read so far.
inline std::string read_text(const std::filesystem::path& path) {
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
  }
  return text;
}

// Processes whose environment sets `name` to `value` (a zombie has no environment left), only
// those whose command line holds `cmdline_part` when one is given.
inline std::vector<pid_t> processes_with_variable(const std::string& name, const std::string& value,
                                                  const std::string& cmdline_part = "") {
  const std::string entry = name + '=' + value + '\0';
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!cmdline_part.empty() &&
        read_text(process.path() / "cmdline").find(cmdline_part) == std::string::npos)
      continue;
    const std::string environment = read_text(process.path() / "environ");
    const auto at = environment.find(entry);
    if (at != std::string::npos && (at == 0 || environment[at - 1] == '\0')) pids.push_back(std::stoi(pid));
  }
  return pids;
}

// Processes running with `home` as their home folder, only those whose command line holds
// `cmdline_part` when one is given. A run's own home folder lies in its private folder, so these
// are processes its program started.
inline std::vector<pid_t> processes_with_home(const std::string& home, const std::string& cmdline_part = "") {
  return processes_with_variable("HOME", home, cmdline_part);
}

// Kills every process whose environment sets `name` to `value`, and waits until none is left
// (one that is killed can still finish the call it is in, a write into a folder of the test's
// included), looking afresh each time for processes they started meanwhile.
inline void end_processes_with_variable(const std::string& name, const std::string& value) {
  const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
  for (;;) {
    const auto pids = processes_with_variable(name, value);
    if (pids.empty()) return;
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << pids.size() << " processes with " << name << '=' << value << " outlived SIGKILL";
      return;
    }
    for (auto pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace test_support
